/*
 * Reads whole files, writes them by way of a temporary file, and makes directories or removes
 * names with POSIX calls. WriteFile and CreateNewFile share WriteTemporary and differ in the last
 * step: rename replaces what is there, link refuses to. Both report failed system calls under the
 * caller's path, not the temporary name. errno is copied before any cleanup call, since close or
 * unlink may change it.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/uuid.hpp"

namespace talvin::base {

Error SystemError(std::string_view op, const std::string& path, int err) {
  std::string cause = std::strerror(err);
  // The cast matters: tolower is undefined for negative values, which a plain char may hold.
  if (!cause.empty()) cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
  return Error(fmt::format("{} {}: {}", op, path, cause),
               err == ENOENT ? ErrorKind::kNotExist : ErrorKind::kOther);
}

Result<std::string> HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error("$HOME is not defined");
  return std::string(home);
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SystemError("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SystemError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

// Writes `content` with bits `mode` to a new temporary file beside `path` and returns its name.
Result<std::string> WriteTemporary(const std::string& path, std::string_view content, mode_t mode) {
  unsigned char tag[6];
  if (auto st = SecureRandomBytes(tag, sizeof tag); !st) return st.error();
  std::string tmp = path + ".tmp-";
  for (unsigned char b : tag) tmp += fmt::format("{:02x}", b);
  // O_EXCL makes the open fail if the random name is taken, so another writer's temporary file is
  // never opened or truncated.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return SystemError("open", path, errno);
  auto fail = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return SystemError(op, path, err);
  };
  // open() applies the umask, so 0666 under umask 022 would end as 0644; fchmod sets the bits in
  // full.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  size_t written = 0;
  while (written < content.size()) {
    ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    // write() may take fewer bytes than offered; the next round goes on after them.
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail("sync");
  // A write error can surface as late as close. The descriptor must not be closed twice, so fail()
  // is not used here.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return SystemError("close", path, err);
  }
  return tmp;
}

}  // namespace

Status WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  auto tmp = WriteTemporary(path, content, mode);
  if (!tmp) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return SystemError("rename", path, err);
  }
  return Ok();
}

Status CreateNewFile(const std::string& path, std::string_view content, mode_t mode) {
  auto tmp = WriteTemporary(path, content, mode);
  if (!tmp) return tmp.error();
  // link() never replaces an existing name: the first process to get here wins.
  const int rc = ::link(tmp->c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp->c_str());
  if (rc == 0) return Ok();
  // SystemError gives kOther for EEXIST, so only its text is kept and the kind is set here.
  if (err == EEXIST) return Error(SystemError("create", path, err).message(), ErrorKind::kExist);
  return SystemError("link", path, err);
}

Status MakeDirs(const std::string& path, mode_t mode) {
  // Walk the prefixes "a", "a/b", "a/b/c" (or "/a", ...), creating each one that is missing.
  for (size_t pos = 0; pos != std::string::npos;) {
    // For "/a/b" pos goes 0, 2, npos, giving "/a" and then "/a/b"; npos makes substr take the
    // whole path and ends the loop.
    pos = path.find('/', pos + 1);
    const std::string partial = path.substr(0, pos);
    if (partial.empty() || partial == "/") continue;
    if (::mkdir(partial.c_str(), mode) == 0) {
      ::chmod(partial.c_str(), mode);  // the umask must not change what was asked for
      continue;
    }
    if (errno != EEXIST) return SystemError("mkdir", partial, errno);
    struct stat st{};
    // EEXIST also comes back for a plain file. stat follows links, so a symbolic link to a
    // directory passes.
    if (::stat(partial.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return SystemError("mkdir", partial, ENOTDIR);
  }
  return Ok();
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SystemError("remove", path, errno);
  return Ok();
}

}  // namespace talvin::base
