#include "platform/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/command.h"
#include "tests/support/require.h"

namespace {

namespace fs = std::filesystem;

struct scratch {
  scratch() {
    std::string templ = (fs::temp_directory_path() / "nvfiletest.XXXXXX").string();
    if (mkdtemp(templ.data())) path = templ;
  }
  ~scratch() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

bool writeat(const std::string& path, off_t offset, const std::string& bytes) {
  int f = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (f < 0) return false;
  const bool done =
      pwrite(f, bytes.data(), bytes.size(), offset) == ssize_t(bytes.size()) && fsync(f) == 0;
  close(f);
  return done;
}

std::string readat(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::string bytes(4096, '\0');
  f.read(bytes.data(), std::streamsize(bytes.size()));
  return bytes;
}

// A write changes the mark, of the same length or not; a read does not, nor does time passing.
TEST(writemark, ChangesWithEveryWriteOfAFile) {
  scratch dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = (dir.path / "image").string();
  std::ofstream(file) << std::string(8192, 'x');
  const std::string first = platform::writemark(file);
  ASSERT_FALSE(first.empty());
  readat(file);
  EXPECT_EQ(platform::writemark(file), first);
  ASSERT_TRUE(writeat(file, 100, "same length"));
  const std::string second = platform::writemark(file);
  EXPECT_NE(second, first);
  EXPECT_EQ(platform::writemark(file), second);
  EXPECT_EQ(platform::writemark((dir.path / "missing").string()), "");
  EXPECT_EQ(platform::writemark(dir.path.string()), "");  // a folder is no source
}

// A block device's mark follows the kernel's count of its writes: what a driver writes through
// the device shows, also when the file behind it keeps its time.
TEST(writemark, ChangesWithEveryWriteOfADevice) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to attach a loop device";
  if (!command::exists("losetup")) NV_MISSING() << "losetup is not installed";
  scratch dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string file = (dir.path / "disk").string();
  std::ofstream(file) << std::string(1 << 20, '\0');
  std::string dev;
  ASSERT_EQ(command::run({"losetup", "--find", "--show", file}, &dev), 0);
  dev.erase(dev.find_last_not_of('\n') + 1);
  struct detach {
    std::string dev;
    ~detach() { command::run({"losetup", "-d", dev}, nullptr); }
  } attached{dev};
  const std::string first = platform::writemark(dev);
  ASSERT_EQ(first.rfind("device:", 0), 0u) << first;
  readat(dev);
  EXPECT_EQ(platform::writemark(dev), first);
  ASSERT_TRUE(writeat(dev, 4096, std::string(4096, 'w')));
  EXPECT_NE(platform::writemark(dev), first);
}

}  // namespace
