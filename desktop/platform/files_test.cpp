// The files the desktop client keeps and edits: whole-file writes that are never seen half
// done, KDE's configuration format, and the check that our own listener holds a port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/platform/atomic_file.hpp"
#include "desktop/platform/kconfig_file.hpp"
#include "desktop/platform/own_listener.hpp"
#include "desktop/testing/temp_dir.hpp"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

TEST(AtomicFile, WritesReplacesAndReads) {
  TempDir dir("qv-files");
  const std::string path = (dir / "state" / "quorvane" / "saved.json").string();
  // A file that does not exist reads as a success holding nullopt, not as an error. Its
  // directories are not there yet either, so the first write has to make them.
  EXPECT_EQ(read_whole_file(path).value(), std::nullopt);
  ASSERT_TRUE(write_file_atomically(path, "first"));
  // The length is given because the bytes hold a NUL: 6 for "second", 1 for the NUL and 4 for
  // "byte" make 11. Built from the literal alone, the string would end at the NUL and the test
  // would miss a cut write.
  ASSERT_TRUE(write_file_atomically(path, std::string("second\0byte", 11)));
  EXPECT_EQ(read_whole_file(path).value(), std::string("second\0byte", 11));

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits before the
  // comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state" / "quorvane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing is left beside the file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "state" / "quorvane"),
                          fs::directory_iterator()),
            1);

  // A write that cannot finish leaves the old file as it was.
  fs::permissions(dir / "state" / "quorvane", fs::perms::owner_read | fs::perms::owner_exec);
  if (::geteuid() != 0) {  // root writes anyway
    // Without the directory's write bit, no name in it can be created or replaced by an ordinary
    // user, so the write has to fail with the second content still in place.
    EXPECT_FALSE(write_file_atomically(path, "third"));
    EXPECT_EQ(read_whole_file(path).value(), std::string("second\0byte", 11));
  }
  // Gives the write bit back, since entries of a read-only directory cannot be removed by an
  // ordinary user.
  fs::permissions(dir / "state" / "quorvane", fs::perms::owner_all);
  EXPECT_FALSE(read_whole_file((dir / "state").string()));  // a directory is not a file
}

TEST(KConfig, EscapesRoundTrip) {
  struct Case {
    std::string value, written;
  };
  // Blanks are escaped only at the two ends, and the other control byte takes the hex form.
  // Commas, semicolons and the bytes of UTF-8 text pass through unchanged.
  const std::vector<Case> cases{
      {"http://127.0.0.1 8581", "http://127.0.0.1 8581"},
      {" lead and trail ", "\\slead and trail\\s"},
      {"a\\b", "a\\\\b"},
      {"two\nlines\tand\r", "two\\nlines\\tand\\r"},
      {std::string("bell\x07", 5), "bell\\x07"},
      {"", ""},
      {"中文,值;list", "中文,值;list"},
  };
  // Each pair is checked in both directions, so a change to one function that the other does not
  // follow fails here.
  for (const auto& c : cases) {
    EXPECT_EQ(kconfig_escape(c.value), c.written) << c.value;
    EXPECT_EQ(kconfig_unescape(c.written), c.value) << c.written;
  }
  // KConfig keeps the list separators' escapes; an unknown escape or a cut one stays as written.
  EXPECT_EQ(kconfig_unescape("a\\;b\\,c"), "a\\;b\\,c");
  // Three leftovers in one string: \q is unknown, \x4 is followed by a backslash where its second
  // hex digit should be, and the last backslash has nothing after it.
  EXPECT_EQ(kconfig_unescape("\\q\\x4\\"), "\\q\\x4\\");
  // 0x41 is 65, the letter A. The escape letter is case-sensitive, so \X counts as unknown and
  // stays.
  EXPECT_EQ(kconfig_unescape("\\x41\\X"), "A\\X");
}

TEST(KConfig, GroupEntries) {
  const std::string text =
      "# comment\n"
      "[General]\nProxyType=9\n\n"
      "[Proxy Settings]\n"
      "ProxyType = 1\r\n"
      "httpProxy=http://proxy.corp 3128\n"
      "NoProxyFor=localhost,\\s*.corp\n"
      "not an entry\n"
      "=no key\n"
      "httpProxy[$e]=$HOME\n"
      "ProxyType=2\n"
      "[Proxy Settings][Sub]\nsocksProxy=x\n";
  // ProxyType shows 2 from the later line but keeps its first place, and the 9 under [General]
  // does not count. "httpProxy[$e]" is a key of its own beside "httpProxy", and the lines without
  // a key or without '=' are dropped.
  EXPECT_EQ(kconfig_group_entries(text, "Proxy Settings"),
            (std::vector<KConfigEntry>{{"ProxyType", "2"},
                                       {"httpProxy", "http://proxy.corp 3128"},
                                       {"NoProxyFor", "localhost, *.corp"},
                                       {"httpProxy[$e]", "$HOME"}}));
  // A nested group is named by everything between the outermost brackets, inner "][" included. It
  // is separate from its parent, which is why socksProxy is missing from the list above.
  EXPECT_EQ(kconfig_group_entries(text, "Proxy Settings][Sub"),
            (std::vector<KConfigEntry>{{"socksProxy", "x"}}));
  EXPECT_TRUE(kconfig_group_entries(text, "Missing").empty());
  EXPECT_TRUE(kconfig_group_entries("", "Proxy Settings").empty());
}

TEST(KConfig, SetAndDelete) {
  // The key b appears twice and blank lines part the groups, so the cases can show that all copies
  // go and that a new entry lands before the blank line, not after it.
  const std::string text = "[General]\na=1\n\n[Proxy Settings]\nProxyType=0\nb=2\nb=3\n\n[Other]\nc=3\n";
  struct Case {
    std::string title, key;
    std::optional<std::string> value;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"replaced in place", "ProxyType", "1",
       "[General]\na=1\n\n[Proxy Settings]\nProxyType=1\nb=2\nb=3\n\n[Other]\nc=3\n"},
      {"added after the group's last entry", "httpProxy", " x ",
       "[General]\na=1\n\n[Proxy Settings]\nProxyType=0\nb=2\nb=3\nhttpProxy=\\sx\\s\n\n[Other]\nc=3\n"},
      {"every copy deleted", "b", std::nullopt,
       "[General]\na=1\n\n[Proxy Settings]\nProxyType=0\n\n[Other]\nc=3\n"},
      {"deleting a missing key changes nothing", "zzz", std::nullopt, text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kconfig_set(text, "Proxy Settings", c.key, c.value), c.expected) << c.title;
  }
  // With no text before it, the new group gets no blank line above its header.
  EXPECT_EQ(kconfig_set("", "Proxy Settings", "ProxyType", "1"), "[Proxy Settings]\nProxyType=1\n");
  // The last line came without a newline and gains one, and a blank line sets the new group apart.
  EXPECT_EQ(kconfig_set("[A]\nx=1", "Proxy Settings", "k", "v"),
            "[A]\nx=1\n\n[Proxy Settings]\nk=v\n");
  // What is set reads back the same.
  const std::string value = "a\\b\n c ";
  // The value needs three kinds of escape: a backslash, a newline and a blank at the end. The key
  // k is new to the group, so it follows the group's last entry and back() finds it.
  EXPECT_EQ(kconfig_group_entries(kconfig_set(text, "Proxy Settings", "k", value), "Proxy Settings")
                .back(),
            (KConfigEntry{"k", value}));
}

TEST(OwnListener, SeesOnlyOurListeningSocket) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port; getsockname then tells which one, and
  // the test cannot collide with a port already in use.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::uint16_t port = ntohs(address.sin_port);
  EXPECT_FALSE(listening_here(port));  // bound, not listening
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(listening_here(port));
  // The port is checked before the clock, so even a limit of zero succeeds when the socket already
  // listens.
  EXPECT_TRUE(wait_until_listening_here(port, std::chrono::milliseconds(0)));
  ::close(fd);
  EXPECT_FALSE(listening_here(port));
  // Nothing listens any more, so this polls until the 50 ms are over and then gives up.
  EXPECT_FALSE(wait_until_listening_here(port, std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace quorvane::platform
