/*
 * Opens the demo's state folder, creating it on first use. An exclusive flock on a .lock file
 * inside is held while a missing TLS pair or RSA signing key is generated. The CA copy and the
 * public key file are rewritten whenever they differ from what the current certificate and private
 * key give. Private keys are written atomically with mode 0600.
 */
#include "demo_deployment/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "crypto/self_signed.h"
#include "util/atomic_file.h"

namespace demo {
namespace {

namespace fs = std::filesystem;

// Size in bits of the RSA signing key.
constexpr int kSigningKeyBits = 2048;

// Holds an exclusive lock on `path` (created if need be) for its lifetime.
class FolderLock {
 public:
  explicit FolderLock(const std::string& path)
      : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path);
    // Waits until the lock is free and retries when a signal interrupts it. Any other error closes
    // the descriptor and throws.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        // errno is saved first, because close may change it.
        const int error = errno;
        ::close(fd_);
        throw std::system_error(error, std::generic_category(), "cannot lock " + path);
      }
    }
  }
  ~FolderLock() { ::close(fd_); }  // closing releases the lock
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_;
};

bool exists(const std::string& path) {
  std::error_code ec;
  // The error_code form turns a missing or unreadable path into false instead of an exception.
  return fs::is_regular_file(path, ec);
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void make_folder(const std::string& dir) {
  const fs::path path(dir);
  // Parent folders get the default mode; only the last folder is made with 0700.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // EEXIST is accepted so that the folder is reused; is_directory then rejects a file that stands
  // in its place.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw std::system_error(errno, std::generic_category(), "cannot create " + dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) throw std::runtime_error(dir + " is not a folder");
}

}  // namespace

DemoState DemoState::open(const std::string& dir) {
  make_folder(dir);
  const FolderLock lock(dir + "/.lock");

  DemoState state;
  state.dir = dir;
  const std::string cert = dir + "/tls-cert.pem";
  const std::string key = dir + "/tls-key.pem";
  const std::string signing = dir + "/signing-key.pem";
  const std::string signing_public = dir + "/signing-public.pem";

  // A certificate without its key (or the other way round) is no use: both are made anew.
  if (!exists(cert) || !exists(key)) {
    const crypto::PemIdentity identity = crypto::generate_self_signed("localhost");
    util::write_file_atomically(key, identity.private_key_pem, 0600, false);
    util::write_file_atomically(cert, identity.certificate_pem, 0644, false);
  }
  state.tls.certificate_chain_pem = read(cert);
  state.tls.private_key_pem = read(key);
  // Rewritten when missing or different, so the trust file always matches the certificate in use.
  if (!exists(state.ca_file()) || read(state.ca_file()) != state.tls.certificate_chain_pem)
    util::write_file_atomically(state.ca_file(), state.tls.certificate_chain_pem, 0644, false);

  if (!exists(signing)) {
    util::write_file_atomically(signing, crypto::generate_rsa_private_key_pem(kSigningKeyBits), 0600,
                                false);
  }
  state.signing_private_pem = read(signing);
  // The public key is derived again from the private key on each open, so signing-public.pem is
  // only an output.
  state.signing_public_pem = crypto::public_key_pem_of(state.signing_private_pem);
  if (!exists(signing_public) || read(signing_public) != state.signing_public_pem)
    util::write_file_atomically(signing_public, state.signing_public_pem, 0644, false);
  return state;
}

}  // namespace demo
