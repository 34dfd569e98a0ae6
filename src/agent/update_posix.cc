#include "agent/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "agent/identity.h"
#include "agent/release.h"
#include "agent/service.h"
#include "common/paths.h"
#include "common/version.h"
#include "crypto/crypto.h"
#include "http/http.h"
#include "privatefs/privatefs.h"
#include "process/process.h"
#include "service/client.h"
#include "service/config.h"

namespace qel::agent {

namespace {

constexpr const char* kNotAvailable = "Automatic Agent updates are not available in this build yet";
constexpr const char* kUnsafeLocation = "Unsafe executable location";
constexpr const char* kCannotStage = "Cannot write Qel release beside the executable";
constexpr const char* kMismatch = "Downloaded Qel release does not match its signed size and SHA-256";
// A release may be large and the link slow; the limit still ends a stalled
// or endless download.
constexpr std::chrono::milliseconds kDownloadLimit{600000};
constexpr std::chrono::milliseconds kVersionDeadline{10000};

// The processor architecture this program was built for, as releases name it.
const char* releaseArch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return nullptr;
#endif
}

// The running executable, judged as a place to install into.
struct Target {
  std::string path;
  std::string dir;
  std::string name;
  mode_t mode = 0;  // permission bits of the current binary
};

bool ownedAndNotWritableByOthers(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The running binary's own path, when it and its directory belong to this user
// and nobody else may write them: the update replaces that file and writes
// beside it. The path must also be able to stand in the service unit.
std::optional<Target> executableLocation() {
  std::string path(4096, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  if (!serviceUnit(path)) return std::nullopt;
  Target target{path, paths::dir(path), paths::base(path), 0};

  struct stat file{}, running{}, dir{};
  // The name must still lead to the binary that runs (not, say, to a file put
  // there after this one was deleted or replaced).
  if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode) || !ownedAndNotWritableByOthers(file)) {
    return std::nullopt;
  }
  if (::stat("/proc/self/exe", &running) != 0 || running.st_dev != file.st_dev || running.st_ino != file.st_ino) {
    return std::nullopt;
  }
  if (::lstat(target.dir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode) || !ownedAndNotWritableByOthers(dir)) {
    return std::nullopt;
  }
  target.mode = file.st_mode & 0777;
  return target;
}

// Streams the release into the temporary file: at most `size` bytes, hashed on
// the way. Any other length or digest is refused.
Status download(const Release& release, privatefs::TempFile& file) {
  http::Client transport(http::Options{.timeout = kDownloadLimit});
  http::Request request;
  request.url = release.url;
  // The release may live on another host: the service's token never goes there.
  request.headers.emplace_back("User-Agent", service::userAgent());

  crypto::Sha256 digest;
  std::uint64_t received = 0;
  bool mismatch = false;
  bool writeFailed = false;
  http::Handler handler;
  handler.onHead = [&](const http::ResponseHead& head) {
    if (head.status != 200) return false;
    if (head.contentLength && *head.contentLength != release.size) {
      mismatch = true;
      return false;
    }
    return true;
  };
  handler.onBody = [&](std::string_view chunk) {
    if (chunk.size() > release.size - received) {
      mismatch = true;
      return false;
    }
    if (!file.write(chunk)) {
      writeFailed = true;
      return false;
    }
    digest.update(chunk);
    received += chunk.size();
    return true;
  };
  auto [outcome, failure] = transport.exchange(request, handler);
  (void)failure;
  if (mismatch) return fail(kMismatch);
  if (writeFailed) return fail(kCannotStage);
  if (!outcome) return fail("Qel release download failed; check connection");
  if (outcome->head.status != 200) {
    return failStatus(format("Qel release download failed (%d)", outcome->head.status),
                      static_cast<int>(outcome->head.status));
  }
  if (received != release.size || digest.hexDigest() != release.sha256) return fail(kMismatch);
  return {};
}

// The new binary must run and name the version it was signed as.
bool confirmsVersion(const std::string& path, const std::string& version) {
  process::Options options;
  options.outputLimit = 4096;
  options.deadline = kVersionDeadline;
  const process::Outcome outcome = process::run({path, "version"}, options);
  return outcome.success() && !outcome.outputOverLimit && outcome.output == "qel " + version + "\n";
}

// Keeps the current binary as "<name>.previous" beside it, replacing an older
// one: a second hard link moved over that name, so the executable's own path
// is never without a complete binary.
Status keepPrevious(const Target& target) {
  privatefs::TempFile link;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = paths::join(target.dir, ".qel-" + crypto::randomDecimal());
    if (::link(target.path.c_str(), name.c_str()) == 0) {
      link = privatefs::TempFile::adopt(std::move(name));
      break;
    }
    if (errno != EEXIST) break;
  }
  if (link.path().empty() || !privatefs::moveFile(link.path(), target.path + ".previous", true)) {
    return fail("Cannot keep the previous qel binary beside the executable");
  }
  link.keep();
  return {};
}

bool serviceInstalled(const Environment& env) {
  auto unit = serviceUnitPath(env);
  return unit && privatefs::statNoFollow(*unit).has_value();
}

}  // namespace

Status updateAgent(const Environment& env, const std::vector<std::string>& trustedKeys, io::Writer& out) {
  auto running = parseVersion(kVersion);
  if (trustedKeys.empty() || !running) return fail(kNotAvailable);
  const char* arch = releaseArch();
  if (arch == nullptr) return fail("Automatic Agent updates are not available for this processor");

  auto agent = agentClient(env);
  if (!agent) return std::unexpected(agent.error());
  // Held until the update ends, so that two updates cannot interleave.
  auto lock = privatefs::identityLock(agent->identity.path, service::kIdentityLockWords);
  if (!lock) return std::unexpected(lock.error());

  auto manifest =
      agent->client.request("GET", std::string("/api/agent/releases/latest?platform=linux&arch=") + arch);
  if (!manifest) return std::unexpected(manifest.error());
  auto release = checkRelease(*manifest, arch, trustedKeys);
  if (!release) return std::unexpected(release.error());
  switch (compareVersions(release->version, *running)) {
    case VersionOrder::Same: return out.write("qel " + running->text + " is up to date\n");
    case VersionOrder::Older:
    case VersionOrder::Unordered:
      return fail("Qel release " + release->version.text + " is not newer than qel " + running->text +
                  "; update refused");
    case VersionOrder::Newer: break;
  }

  auto target = executableLocation();
  if (!target) return fail(kUnsafeLocation);
  auto staged = privatefs::TempFile::create(target->dir, ".qel-", kCannotStage);
  if (!staged) return fail(kCannotStage);
  if (auto fetched = download(*release, *staged); !fetched) return fetched;
  // Executable for whoever could run the old binary, writable by its owner only.
  const mode_t mode = (target->mode & 0755) | 0700;
  if (::fchmod(static_cast<int>(staged->handle()), mode) != 0 || !staged->finish()) return fail(kCannotStage);
  if (!confirmsVersion(staged->path(), release->version.text)) {
    return fail("Downloaded Qel release does not run as version " + release->version.text);
  }
  if (auto kept = keepPrevious(*target); !kept) return kept;
  if (!privatefs::moveFile(staged->path(), target->path, true)) return fail("Cannot replace the qel executable");
  staged->keep();

  const std::string updated = "Updated qel from " + running->text + " to " + release->version.text + "\n";
  process::Options restart;
  restart.deadline = kServiceToolDeadline;
  if (serviceInstalled(env) && !process::run({"systemctl", "--user", "restart", kUnitName}, restart).success()) {
    if (auto written = out.write(updated); !written) return written;
    return fail("Qel systemd service not restarted; run systemctl --user restart qel-host-agent.service");
  }
  return out.write(updated);
}

}  // namespace qel::agent
