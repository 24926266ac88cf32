// A test fixture for the index: drive C: is a copy of the journal image, with an index folder
// and a log of the test's own; builds take their rows from the test.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/index/index.h"
#include "engine/ntfs/boot.h"
#include "engine/ntfs/drives.h"
#include "engine/ntfs/opening_test.h"
#include "engine/ntfs/reader.h"
#include "engine/ntfs/volume.h"
#include "platform/log.h"
#include "platform/registry.h"
#include "tests/support/fixtures.h"

namespace fs = std::filesystem;

// C: is a copy of the journal image; the index folder and the log are the test's own.

namespace indexes {

class indexedvolume : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nvindex." + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "ix");
    fs::permissions(dir_ / "ix", fs::perms::owner_all, fs::perm_options::replace);
    std::string why;
    const std::string image = fixtures::image("journal", &why);
    ASSERT_FALSE(image.empty()) << why;
    fs::copy_file(image, dir_ / "c.ntfs");
    settings("\"IndexLocation\"=\"" + (dir_ / "ix").string() + "/\"\n");
    ASSERT_TRUE(ntfs::drives::sync().ok());
    serial_ = ntfs::drives::snapshot()->serial(u"C:");
    ASSERT_NE(serial_, 0u);
    file_ = dir_ / "ix" / (hex(serial_) + ".db");
  }
  void TearDown() override {
    indexes::deinit();
    journal::deinit();
    logclose();
    unsetenv("NUVREL_HKLM");
    registry::reload();
    fs::remove_all(dir_);
  }

  void settings(const std::string& lines) {
    std::ofstream reg(dir_ / "hklm.reg");
    reg << "Windows Registry Editor Version 5.00\n\n"
           "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Parameters]\n"
           "\"log to file\"=\"yes\"\n\"logfile\"=\""
        << (dir_ / "nv.log").string() << "\"\n\"JournalPollInterval\"=dword:00ffffff\n"
        << lines
        << "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n"
           "\"C:\"=\""
        << (dir_ / "c.ntfs").string() << "\"\n";
    reg.close();
    setenv("NUVREL_HKLM", (dir_ / "hklm.reg").c_str(), 1);
    registry::reload();
    loginit();
  }

  static std::string hex(uint64_t v) {
    std::ostringstream o;
    o << std::hex << v;
    return o.str();
  }

  std::string log() const {
    std::ifstream f(dir_ / "nv.log");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  // Builds C:'s index with the given rows as the whole enumeration, each followed by its other
  // names in aliases (reference, name); complete says whether the enumeration went through.
  bool build(const std::vector<indexentry>& rows, bool complete,
             const std::vector<std::pair<uint64_t, std::u16string>>& aliases = {}) {
    return onvolume([&](ntfs::ntfsvolume& v) {
      return indexes::build(v, [&] {
               for (const indexentry& r : rows) {
                 indexes::addentry(nullptr, serial_, int64_t(r.reference), int64_t(r.parent),
                                   int64_t(r.lastmodified), 0, r.name, int64_t(r.size));
                 for (const auto& [reference, name] : aliases)
                   if (reference == r.reference)
                     indexes::addalias(serial_, int64_t(reference), int64_t(r.parent), name);
               }
               return complete;
             }) == indexes::built::built;
    });
  }

  // What run says of C:'s volume, loaded; false when it cannot be loaded.
  template <typename F>
  bool onvolume(F run) {
    ntfs::volumeptr source = mustopen(ntfs::opensource((dir_ / "c.ntfs").string()));
    std::optional<ntfs::ntfsgeometry> g = ntfs::parsebootsector(ntfs::readbootsector(source.get()));
    if (!g) return false;
    ntfs::ntfsvolume v(*g, source.get(), u"C:");
    if (!v.load().ok()) return false;
    return run(v);
  }

  // The rows of the index file, read beside the service, as "reference parent name".
  std::vector<std::string> filerows() const {
    std::vector<std::string> out;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(file_.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
      sqlite3_exec(
          c, "SELECT reference || ' ' || parent || ' ' || name FROM file ORDER BY reference",
          [](void* o, int, char** v, char**) {
            static_cast<std::vector<std::string>*>(o)->push_back(v[0]);
            return 0;
          },
          &out, nullptr);
    sqlite3_close(c);
    return out;
  }

  int64_t stored(const char* sql) const {
    int64_t value = -1;
    sqlite3* c = nullptr;
    if (sqlite3_open_v2(file_.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK)
      sqlite3_exec(
          c, sql,
          [](void* o, int, char** v, char**) {
            *static_cast<int64_t*>(o) = v[0] ? std::stoll(v[0]) : -1;
            return 0;
          },
          &value, nullptr);
    sqlite3_close(c);
    return value;
  }

  fs::path dir_, file_;
  uint64_t serial_ = 0;
};

}  // namespace indexes
