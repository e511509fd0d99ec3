/*
 * Writes a file by replacing it in one step, and reads files whole or under strict conditions. A
 * write goes to a temporary file in the target's directory, gets its mode, is flushed and closed,
 * and only then renamed over the target; a failed step skips the later ones and removes the
 * temporary file. Both readers share read_up_to, one with a practically unlimited size and the
 * other with the caller's limit. System errors come back as text.
 */
#include "desktop/platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <system_error>

namespace quorvane::platform {
namespace {

using records::fail;

std::string system_error_text(int code) {
  return std::system_category().message(code);
}

records::Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// To the end of the file, or to one byte past `limit`, whichever comes first.
records::Result<std::string> read_up_to(int fd, std::size_t limit) {
  std::string contents;
  char buffer[16384];
  while (contents.size() <= limit) {
    // With a limit of 10 and 8 bytes held, this asks for at most 3, so the result never exceeds 11
    // bytes.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - contents.size() + 1));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  return contents;
}

// Best effort: failures are ignored, because the rename has already happened by then.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

records::Result<void> write_file_atomically(const std::string& path, std::string_view contents,
                                            mode_t mode) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
  std::error_code ec;
  // Only this user may look into a directory we make for our state.
  if (std::filesystem::create_directories(dir, ec)) {
    // Runs only when the directory was just created; an existing one keeps its mode.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  }
  if (ec) return fail(ec.message());

  // The same directory keeps the rename within one file system. mkostemp replaces the X's in this
  // string, so it then holds the real name.
  std::string temporary = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail(system_error_text(errno));
  auto written = write_all(fd, contents);
  // fchmod sets the exact mode, whatever the umask.
  if (written && ::fchmod(fd, mode) != 0) written = fail(system_error_text(errno));
  if (written && ::fsync(fd) != 0) written = fail(system_error_text(errno));
  // The descriptor is closed even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && written) written = fail(system_error_text(errno));
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = fail(system_error_text(errno));
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return written;
  }
  sync_directory(dir);
  return {};
}

records::Result<std::optional<std::string>> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(system_error_text(errno));
  }
  // One below the maximum, because read_up_to adds 1 to the limit: the maximum itself would wrap
  // to 0 and the file would read as empty.
  auto contents = read_up_to(fd, std::numeric_limits<std::size_t>::max() - 1);
  ::close(fd);
  if (!contents) return fail(contents.error());
  return std::optional<std::string>(std::move(*contents));
}

records::Result<SmallFile> read_small_regular_file(const std::string& path,
                                                   std::size_t max_bytes) {
  SmallFile file;
  // O_NOFOLLOW covers only the last part of the path, and O_NONBLOCK keeps the open from hanging
  // on a FIFO without a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return file;
    if (errno == ELOOP) {
      file.found = SmallFile::Found::refused;
      file.text = "a symbolic link";
      return file;
    }
    return fail(system_error_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may change errno.
    const int code = errno;
    ::close(fd);
    return fail(system_error_text(code));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    file.found = SmallFile::Found::refused;
    file.text = "not a regular file";
    return file;
  }
  // One byte past the limit tells a file that is too large, whatever its size said at fstat.
  auto contents = read_up_to(fd, max_bytes);
  ::close(fd);
  if (!contents) return fail(contents.error());
  if (contents->size() > max_bytes) {
    file.found = SmallFile::Found::refused;
    file.text = "larger than " + std::to_string(max_bytes) + " bytes";
    return file;
  }
  file.found = SmallFile::Found::taken;
  file.text = std::move(*contents);
  return file;
}

}  // namespace quorvane::platform
