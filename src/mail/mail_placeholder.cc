#include "mail/mail.h"

namespace qel::mail {

// Placeholder until this subsystem is built.
Status runMail(const std::vector<std::string>&, const io::Reader&, io::Writer&) {
  return fail("Unknown command. Run qel help");
}

}  // namespace qel::mail
