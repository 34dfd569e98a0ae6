// The loopback fake service of the tests; its one implementation lives in
// sandbox/fake, shared with the qel-sandbox program.
#pragma once

#include "fake/fake_service.h"

namespace qel::test {

using fake::FakeService;
using fake::FormFile;
using fake::HeaderList;
using fake::RecordedRequest;
using fake::Reply;

}  // namespace qel::test
