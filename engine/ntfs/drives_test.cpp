// The drive map: from the settings, and discovery over fake sysfs trees and mountinfo texts.
#include "engine/ntfs/drives.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/ntfs/fixture_test.h"
#include "engine/ntfs/volumefixture_test.h"
#include "platform/text.h"

namespace ntfs {

namespace {

namespace fs = std::filesystem;
using drives::sourcekind;
using volfix::tempdir;
using volfix::writefile;

// Copies by iterator range, so the length comes from the vector and zero bytes survive. A boot
// sector is full of them and would be cut short by a C string constructor.
std::string str(const fixture::bytes& b) {
  return std::string(b.begin(), b.end());
}

// Produces one fixture boot sector in which just the serial differs between calls. Tests that need
// several volumes side by side pass small distinct serials; a disk and its partition device that
// show the same volume share one.
std::string ntfssector(uint64_t serial = 0x1122334455667788) {
  fixture::bootfields f;
  f.serial = serial;
  return str(fixture::bootsector(f));
}

// The drives of the table a sync of the system publishes.
std::vector<drives::drive> synced() {
  EXPECT_TRUE(drives::sync().ok());
  std::vector<drives::drive> out;
  for (const drives::driveentry& e : drives::snapshot()->entries()) out.push_back(e.d);
  return out;
}

TEST(drivenames, LettersAndColonOnly) {
  EXPECT_EQ(drives::drivename('c'), u"C:");
  EXPECT_EQ(drives::drivename('Z'), u"Z:");
  EXPECT_EQ(drives::drivename('1'), u"");
  // '[' follows 'Z' directly in ASCII and '@' comes right before 'A', so these characters catch a
  // range check that is off by one at either end.
  EXPECT_EQ(drives::drivename('['), u"");
  struct {
    std::u16string_view name;
    char letter;
  } cases[] = {{u"C:", 'C'}, {u"e:", 'E'}, {u"Z:", 'Z'},    {u"C", 0},  {u"C:\\", 0},
               {u"", 0},     {u"1:", 0},   {u"\u00c4:", 0}, {u"CC", 0}, {u"@:", 0}};
  // driveletter wants the whole text to be a letter and a colon. "C:\" therefore gives 0 here,
  // while parseletter below accepts it as a path on C:.
  for (const auto& c : cases) EXPECT_EQ(drives::driveletter(c.name), c.letter);
}

TEST(drivenames, ParseLetterTakesALetterAColonAndAPath) {
  // After the colon only the end of the text or a backslash is accepted, so "C:x" and "C:/" are
  // refused. U+FF23 is the full-width C: it looks like a letter but lies outside A to Z, and must
  // be neither folded to 'C' nor cut down to its low byte.
  struct {
    std::u16string_view text;
    char16_t letter;  // 0: refused
  } cases[] = {
      {u"C:", u'C'}, {u"c:", u'C'},   {u"z:\\Users", u'Z'}, {u"a:\\", u'A'}, {u"", 0},
      {u"C", 0},     {u"CC:", 0},     {u"1:", 0},           {u"C:x", 0},     {u"C:/", 0},
      {u":", 0},     {u"\u00e9:", 0}, {u"\uff23:", 0},      {u"@:", 0},      {u"[:", 0},
      {u"C\\:", 0},
  };
  for (const auto& c : cases) {
    std::optional<char16_t> got = drives::parseletter(c.text);
    // A refused text must give nullopt and not an optional holding 0, which is why the zero rows
    // take their own branch.
    if (c.letter) {
      EXPECT_EQ(got, std::optional<char16_t>(c.letter)) << text::toutf8(c.text);
    } else {
      EXPECT_FALSE(got.has_value()) << text::toutf8(c.text);
    }
  }
}

TEST(drivesettings, EntriesThatAreNoDrivesAreLogged) {
  tempdir t;
  fs::create_directories(t / "tree");
  std::string fifo = (t / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  volfix::settings s(
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n"
      "\"d:\"=\"" +
      volfix::settings::escape((t / "tree").string()) +
      "\"\n"
      "\"E:\"=\"" +
      volfix::settings::escape(fifo) +
      "\"\n"
      "\"F:\"=\"" +
      volfix::settings::escape((t / "gone").string()) +
      "\"\n"
      "\"G:\"=\"/dev/null\"\n"
      "\"H:\"=dword:00000001\n"
      "\"Q:\"=\"\"\n"  // empty: no drive, nothing to say
      "\"CC:\"=\"/srv\"\n"
      "\"\x1b[2J\"=\"/srv\"\n");
  // A FIFO is never opened for good: the walk returns instead of waiting for a writer.
  std::vector<drives::drive> list = synced();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].name, u"D:");
  EXPECT_EQ(list[0].kind, sourcekind::directory);
  for (size_t i = 1; i < list.size(); ++i) {
    EXPECT_EQ(list[i].kind, sourcekind::missing) << list[i].source;
    EXPECT_EQ(list[i].type, drives::typenoroot) << list[i].source;
  }
  std::string log = s.log();
  for (const std::string& line :
       {"drives::walk: E: " + fifo + ": No such device; the drive has no volume\n",
        "drives::walk: F: " + (t / "gone").string() +
            ": No such file or directory; the drive has no volume\n",
        std::string("drives::walk: G: /dev/null: No such device; the drive has no volume\n"),
        std::string("drives::settings: H: is not a string value; left out\n"),
        std::string("drives::settings: \"CC:\" is not a drive name (A: to Z:); left out\n"),
        std::string("drives::settings: \"\\x1b[2J\" is not a drive name (A: to Z:); left out\n")})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(s.count("drives::walk: D:"), 0u);
  EXPECT_EQ(s.count("Q:"), 0u);
}

TEST(drivesettings, DrivesKeyGivesLettersInOrderWithMounts) {
  volfix::settings s(
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Drives]\n"
      "\"e:\"=\"/dev/sdb1\"\n"
      "\"C:\"=\"/var/lib/nuvrel/sample.ntfs\"\n"
      "\"Q:\"=\"\"\n"            // empty: no drive
      "\"D:\"=dword:00000001\n"  // not a string: no drive
      "\"F\"=\"/srv\"\n"         // not a drive name
      "\"AB:\"=\"/srv\"\n"
      "\n"
      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\services\\nuvrel\\Mounts]\n"
      "\"E:\"=\"/media/usb\"\n"
      "\"Q:\"=\"/media/q\"\n");
  std::vector<drives::drive> list = drives::fromsettings();
  // "e:" is written before "C:" yet comes second and in upper case, so names are normalised and
  // then ordered. The Mounts entry for Q: adds no drive, because mounts only fill in drives that
  // the Drives key already gave.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, u"C:");
  EXPECT_EQ(list[0].source, "/var/lib/nuvrel/sample.ntfs");
  EXPECT_EQ(list[0].mountroot, "");
  EXPECT_EQ(list[1].name, u"E:");
  EXPECT_EQ(list[1].source, "/dev/sdb1");
  EXPECT_EQ(list[1].mountroot, "/media/usb");
}

TEST(drivesettings, WalkClassifiesSourcesAndPublishesThem) {
  tempdir t;
  writefile(t / "c.img", ntfssector());
  fs::create_directories(t / "tree");
  volfix::settings s(volfix::driveskey({{"C:", (t / "c.img").string()},
                                        {"F:", (t / "tree").string()},
                                        {"G:", (t / "gone").string()}},
                                       {{"C:", "/mnt/c"}}));
  std::vector<drives::drive> list = synced();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].kind, sourcekind::image);
  EXPECT_EQ(list[0].type, drives::typefixed);
  EXPECT_EQ(list[0].mountroot, "/mnt/c");
  EXPECT_EQ(list[1].kind, sourcekind::directory);
  EXPECT_EQ(list[1].type, drives::typefixed);
  EXPECT_EQ(list[1].mountroot, (t / "tree").string());  // a directory is its own mount root
  EXPECT_EQ(list[2].kind, sourcekind::missing);
  EXPECT_EQ(list[2].type, drives::typenoroot);

  auto c = drives::find(u"c:");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->source, (t / "c.img").string());
  EXPECT_FALSE(drives::find(u"D:").has_value());
  EXPECT_FALSE(drives::find(u"C:\\").has_value());
  EXPECT_EQ(s.count("drives::discover"), 0u);  // a configured map is not discovered
}

TEST(drivesettings, WithoutADrivesKeyTheLiveSystemIsDiscovered) {
  volfix::settings s;  // no Drives key
  std::vector<drives::drive> list = synced();
  // The root file system is a drive on any system that runs the tests.
  auto root = std::find_if(list.begin(), list.end(),
                           [](const drives::drive& d) { return d.source == "/"; });
  ASSERT_NE(root, list.end());
  EXPECT_EQ(root->kind, sourcekind::directory);
  EXPECT_EQ(root->mountroot, "/");
  EXPECT_EQ(s.count("drives::discover: "), list.size());
  // A second walk keeps every letter and logs nothing new.
  std::vector<drives::drive> again = synced();
  ASSERT_EQ(again.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(again[i].name, list[i].name);
    EXPECT_EQ(again[i].source, list[i].source);
  }
  EXPECT_EQ(s.count("drives::discover: "), list.size());
}

TEST(mountinfo, FieldsEscapesAndMalformedLines) {
  // The fields between the mount options and the lone "-" are optional: the lines here have none,
  // one or two of them, so the file system type has to be found from the dash and not by a fixed
  // column.
  std::string text =
      "27 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard\n"
      "28 27 8:17 / /media/my\\040disk rw,nosuid master:3 propagation_from:2 - fuseblk "
      "/dev/sdb1 rw,user_id=0\n"
      "29 27 0:25 / /run rw - tmpfs tmpfs rw\n"
      "30 27 254:0 /var/lib/docker/hosts /etc/hosts rw - ext4 /dev/vda rw\n"
      "garbage line\n"
      "31 27 x:y / /bad rw - ext4 /dev/x rw\n"
      "32 27 8:1 / /nodash rw ext4 /dev/sda1 rw\n"
      "33 27 8:2 / /back\\134slash rw - vfat /dev/sda2 rw";  // no final newline
  std::vector<drives::mountentry> m = drives::parsemountinfo(text);
  // Eight lines go in and three drop out: the garbage, the device number "x:y" and the line
  // without a dash. A bad line does not stop the parse, so the last line still arrives as m[4].
  ASSERT_EQ(m.size(), 5u);
  EXPECT_EQ(m[0].major, 254u);
  EXPECT_EQ(m[0].minor, 0u);
  EXPECT_EQ(m[0].mountpoint, "/");
  EXPECT_EQ(m[0].fstype, "ext4");
  EXPECT_EQ(m[0].source, "/dev/vda");
  // Octal 040 is 32, a space; the 134 in the last line is 92, a backslash. The kernel escapes such
  // characters because spaces separate the fields.
  EXPECT_EQ(m[1].mountpoint, "/media/my disk");
  EXPECT_EQ(m[1].fstype, "fuseblk");
  EXPECT_EQ(m[1].source, "/dev/sdb1");
  EXPECT_EQ(m[1].minor, 17u);
  // The parser keeps tmpfs; leaving out pseudo file systems is a later step that uses ispseudo.
  EXPECT_EQ(m[2].fstype, "tmpfs");
  // A root other than "/" shows that only part of the file system is mounted here, as with a bind
  // mount. The parser reports it, and discover decides what to do with it.
  EXPECT_EQ(m[3].root, "/var/lib/docker/hosts");
  EXPECT_EQ(m[4].mountpoint, "/back\\slash");
  EXPECT_TRUE(drives::parsemountinfo("").empty());
}

TEST(mountinfo, PseudoFileSystems) {
  for (const char* t : {"proc", "sysfs", "tmpfs", "devtmpfs", "cgroup2", "devpts", "mqueue",
                        "fusectl", "fuse.gvfsd-fuse", "tracefs"})
    EXPECT_TRUE(drives::ispseudo(t)) << t;
  // fuseblk is a real disk file system behind FUSE, while fusectl and fuse.gvfsd-fuse above are
  // not, so a test for the prefix "fuse" would be wrong. Network and overlay mounts hold user
  // files and count as well.
  for (const char* t : {"ext4", "xfs", "btrfs", "vfat", "ntfs3", "fuseblk", "overlay", "nfs"})
    EXPECT_FALSE(drives::ispseudo(t)) << t;
}

// A sysfs tree as the kernel lays it out: device folders (partitions inside their disk) and
// /sys/class/block links to them.
class fakesysfs {
 public:
  struct device {
    std::string path;  // under devices/, e.g. "sda/sda1"
    std::string dev;
    std::string size;
    std::string removable;  // written when not empty
    std::string scsitype;   // device/type, written when not empty
  };
  explicit fakesysfs(const std::vector<device>& devices) {
    fs::create_directories(t_ / "class" / "block");
    fs::create_directories(t_ / "dev");
    for (const device& d : devices) {
      fs::path dir = t_ / "devices" / d.path;
      fs::create_directories(dir);
      writefile(dir / "dev", d.dev + "\n");
      writefile(dir / "size", d.size + "\n");
      if (!d.removable.empty()) writefile(dir / "removable", d.removable + "\n");
      if (!d.scsitype.empty()) {
        fs::create_directories(dir / "device");
        writefile(dir / "device" / "type", d.scsitype + "\n");
      }
      if (d.path.find('/') != std::string::npos) writefile(dir / "partition", "1\n");
      fs::create_directory_symlink(fs::path("../../devices") / d.path,
                                   t_ / "class" / "block" / dir.filename());
    }
  }
  std::string classdir() const { return (t_ / "class" / "block").string(); }
  std::string devdir() const { return (t_ / "dev").string(); }
  fs::path devnode(const std::string& name) const { return t_ / "dev" / name; }
  fs::path devicedir(const std::string& path) const { return t_ / "devices" / path; }

 private:
  tempdir t_;
};

TEST(blockdevices, TypesFromSysfs) {
  fakesysfs sys({
      {"sda", "8:0", "2000", "0", "0"},
      {"sda/sda1", "8:1", "1000", "", ""},
      {"sdb", "8:16", "2000", "1", "0"},
      {"sdb/sdb1", "8:17", "1000", "", ""},
      {"sr0", "11:0", "100", "1", "5"},
      {"loop0", "7:0", "0", "0", ""},  // nothing attached
      {"cciss!c0d0", "104:0", "50", "0", ""},
      {"nvme0n1", "259:0", "4000", "", ""},  // no removable file: fixed
  });
  std::vector<drives::blockentry> b = drives::scanblock(sys.classdir(), sys.devdir());
  // Eight devices go in and seven come out, since loop0 has size 0. The assert also keeps the loop
  // below within the seven rows of want, which are in name order and not in the order given above.
  ASSERT_EQ(b.size(), 7u);
  struct {
    const char* name;
    uint32_t major, minor;
    uint32_t type;
    const char* node;
  } want[] = {
      {"cciss!c0d0", 104, 0, drives::typefixed, "cciss/c0d0"},
      {"nvme0n1", 259, 0, drives::typefixed, "nvme0n1"},
      {"sda", 8, 0, drives::typefixed, "sda"},
      {"sda1", 8, 1, drives::typefixed, "sda1"},
      {"sdb", 8, 16, drives::typeremovable, "sdb"},
      {"sdb1", 8, 17, drives::typeremovable, "sdb1"},  // the disk's flag
      {"sr0", 11, 0, drives::typecdrom, "sr0"},
  };
  for (size_t i = 0; i < b.size(); ++i) {
    EXPECT_EQ(b[i].name, want[i].name);
    EXPECT_EQ(b[i].major, want[i].major) << b[i].name;
    EXPECT_EQ(b[i].minor, want[i].minor) << b[i].name;
    // sr0 has its removable flag set as well, yet must come out as CD-ROM: the SCSI type is
    // considered before the flag.
    EXPECT_EQ(b[i].type, want[i].type) << b[i].name;
    EXPECT_EQ(b[i].devpath, sys.devdir() + "/" + want[i].node);
  }
  // b[2] is sda. The size stays in 512-byte sectors as sysfs states it, so 2000 means 1,024,000
  // bytes.
  EXPECT_EQ(b[2].sectors, 2000u);
  EXPECT_TRUE(drives::scanblock("/nonexistent/sysfs", "/dev").empty());
  EXPECT_EQ(drives::blocktype("/nonexistent/sysfs/sda"), drives::typefixed);
}

TEST(blockdevices, HoldsNtfsReadsTheFirstSector) {
  tempdir t;
  writefile(t / "ntfs", ntfssector());
  std::string fat = ntfssector();
  // Bytes 3 to 10 of a boot sector hold the OEM name, which reads "NTFS" and four spaces on an
  // NTFS volume. The replacement is also eight characters, so everything after it keeps its offset
  // and only the name decides.
  fat.replace(3, 8, "MSDOS5.0");
  writefile(t / "fat", fat);
  // The first 100 bytes include the OEM name but are less than a sector, so a matching name alone
  // must not be enough.
  writefile(t / "short", ntfssector().substr(0, 100));
  EXPECT_TRUE(drives::holdsntfs((t / "ntfs").string()));
  EXPECT_FALSE(drives::holdsntfs((t / "fat").string()));
  EXPECT_FALSE(drives::holdsntfs((t / "short").string()));
  EXPECT_FALSE(drives::holdsntfs((t / "missing").string()));
  EXPECT_FALSE(drives::holdsntfs(t.path().string()));
}

// The device nodes are ordinary files, yet the tests expect sourcekind::device. The kind must
// therefore follow from the sysfs listing, as a stat of the path would call them images.
class discovery : public ::testing::Test {
 protected:
  // sda: a disk with an NTFS partition (mounted) and an ext4 one; sdb: a removable stick with
  // NTFS on the whole device; sr0: an optical drive holding NTFS (UDF bridge images do).
  discovery()
      : sys_({
            {"sda", "8:0", "4000", "0", "0"},
            {"sda/sda1", "8:1", "1000", "", ""},
            {"sda/sda2", "8:2", "1000", "", ""},
            {"sdb", "8:16", "1000", "1", "0"},
            {"sr0", "11:0", "100", "1", "5"},
        }) {
    // All zeros means neither a boot sector nor a partition table, so the whole disk offers
    // nothing itself and only its partitions count.
    writefile(sys_.devnode("sda"), std::string(512, '\0'));
    writefile(sys_.devnode("sda1"), ntfssector(1));
    writefile(sys_.devnode("sda2"), std::string(512, '\x55'));
    writefile(sys_.devnode("sdb"), ntfssector(2));
    writefile(sys_.devnode("sr0"), ntfssector(3));
    in_.classdir = sys_.classdir();
    in_.devdir = sys_.devdir();
    // 8:1 is the mounted sda1, so this line supplies that drive's mount root and no second drive.
    // 254:0 has no device in the fake sysfs, so its file system can only become a directory drive.
    // 8:2 holds no NTFS and is mounted twice; the first mount point, /data, is the one used.
    in_.mountinfo =
        "20 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "21 20 0:20 / /proc rw - proc proc rw\n"
        "22 20 0:21 / /run rw - tmpfs tmpfs rw\n"
        "23 20 8:1 / /mnt/win rw - fuseblk " +
        sys_.devdir() +
        "/sda1 rw\n"
        "24 20 8:2 / /data rw - xfs /dev/sda2 rw\n"
        "25 20 254:0 /srv/share /export rw - ext4 /dev/vda rw\n"  // bind mount: nothing new
        "26 20 8:2 / /data2 rw - xfs /dev/sda2 rw\n";             // same file system again
  }
  fakesysfs sys_;
  drives::discoverinput in_;
};

TEST_F(discovery, NtfsDevicesFirstThenMountedFileSystems) {
  fixture::logcapture log;
  // With no previous list the letters run from C: in the order of discovery: NTFS devices by name,
  // then mounts in mountinfo order.
  std::vector<drives::drive> list = drives::discover(in_, {});
  ASSERT_EQ(list.size(), 5u);
  struct {
    const char16_t* name;
    std::string source;
    sourcekind kind;
    uint32_t type;
    std::string mountroot;
  } want[] = {
      {u"C:", sys_.devdir() + "/sda1", sourcekind::device, drives::typefixed, "/mnt/win"},
      {u"D:", sys_.devdir() + "/sdb", sourcekind::device, drives::typeremovable, ""},
      {u"E:", sys_.devdir() + "/sr0", sourcekind::device, drives::typecdrom, ""},
      {u"F:", "/", sourcekind::directory, drives::typefixed, "/"},
      {u"G:", "/data", sourcekind::directory, drives::typefixed, "/data"},
  };
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].name, want[i].name);
    EXPECT_EQ(list[i].source, want[i].source);
    EXPECT_EQ(list[i].kind, want[i].kind) << list[i].source;
    EXPECT_EQ(list[i].type, want[i].type) << list[i].source;
    EXPECT_EQ(list[i].mountroot, want[i].mountroot) << list[i].source;
  }
  EXPECT_EQ(log.count("drives::discover: C: " + sys_.devdir() + "/sda1 (device)\n"), 1u);
  EXPECT_EQ(log.count("drives::discover: G: /data (directory)\n"), 1u);
  // Five lines for five drives, so the proc, tmpfs, bind and repeated mounts are passed over
  // without a message.
  EXPECT_EQ(log.count("drives::discover:"), 5u);
}

TEST_F(discovery, SourcesKeepTheirLettersAndOnlyNewLettersAreLogged) {
  std::vector<drives::drive> before = drives::discover(in_, {});
  // The stick was C: before (it was found first then); the root keeps D:.
  for (drives::drive& d : before) {
    // The first discovery gave sda1 C:, sdb D:, sr0 E:, the root F: and /data G:. After the swaps
    // each letter is still used once, but the list is no longer in name order, so previous is
    // shown to need no sorting.
    if (d.source == sys_.devdir() + "/sdb") d.name = u"C:";
    if (d.source == sys_.devdir() + "/sda1") d.name = u"X:";
    if (d.source == "/") d.name = u"D:";
  }
  // The optical drive is gone.
  fs::remove(sys_.devnode("sr0"));
  // Capture starts after the first discovery, so its five lines do not count towards the zero
  // expected below.
  fixture::logcapture log;
  std::vector<drives::drive> list = drives::discover(in_, before);
  // Keyed by source, so the letter checks do not depend on the order of the list.
  std::map<std::string, std::u16string> letters;
  for (const auto& d : list) letters[d.source] = d.name;
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(letters[sys_.devdir() + "/sdb"], u"C:");
  EXPECT_EQ(letters[sys_.devdir() + "/sda1"], u"X:");
  EXPECT_EQ(letters["/"], u"D:");
  EXPECT_EQ(letters["/data"], u"G:");  // kept from before too
  EXPECT_EQ(log.count("drives::discover:"), 0u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                             [](const auto& a, const auto& b) { return a.name < b.name; }));

  // A new file system takes the lowest free letter.
  in_.mountinfo += "30 20 9:0 / /new rw - ext4 /dev/md0 rw\n";
  // C: and D: are taken and E: became free with the optical drive, so /new gets E:. In name order
  // that is C, D, E, G, X, which puts it at index 2.
  list = drives::discover(in_, list);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[2].name, u"E:");
  EXPECT_EQ(list[2].source, "/new");
  EXPECT_EQ(log.count("drives::discover: E: /new (directory)\n"), 1u);
}

TEST_F(discovery, TwentyFourLettersAtMost) {
  fixture::logcapture log;
  // A fresh input without the fixture's mounts, so that the counts below depend on the three NTFS
  // devices and the 30 generated lines alone.
  drives::discoverinput in;
  in.classdir = sys_.classdir();
  in.devdir = sys_.devdir();
  // Each line has its own device number, 100:0 to 100:29, so none is taken for a repeated mount of
  // the same file system.
  for (int i = 0; i < 30; ++i)
    in.mountinfo += std::to_string(100 + i) + " 1 100:" + std::to_string(i) + " / /m" +
                    std::to_string(i) + " rw - ext4 /dev/x" + std::to_string(i) + " rw\n";
  std::vector<drives::drive> list = drives::discover(in, {});
  ASSERT_EQ(list.size(), 24u);  // three NTFS devices and 21 of the mounts
  EXPECT_EQ(list.front().name, u"C:");
  EXPECT_EQ(list.back().name, u"Z:");
  // C: to Z: are 24 letters. The devices take C: to E: and 21 mounts take F: to Z:, which leaves
  // 30 - 21 = 9 mounts, each logged as it is left out.
  EXPECT_EQ(log.count("drives::discover: no letter left for "), 9u);
}

// A resynchronisation whose discovery waits on a sysfs read holds up no reader: the drives are
// found in the table before it all the while, and in the new one once the walk is done.
TEST(drivesync, ASlowWalkHoldsUpNoReader) {
  tempdir t;
  writefile(t / "old.img", ntfssector(1));
  volfix::settings s;  // no Drives key: the sync discovers
  const std::vector<drives::drive> old = {
      {u"C:", (t / "old.img").string(), "", sourcekind::image, drives::typefixed}};
  ASSERT_TRUE(drives::sync(old).ok());
  fakesysfs sys({{"sdx", "8:0", "1", "0", "0"}});
  writefile(sys.devnode("sdx"), ntfssector(2));
  // The device's size is a FIFO: the walk's read of it waits until the test writes it.
  const fs::path size = sys.devicedir("sdx") / "size";
  fs::remove(size);
  ASSERT_EQ(mkfifo(size.c_str(), 0600), 0);
  drives::discoverinput in;
  in.classdir = sys.classdir();
  in.devdir = sys.devdir();
  std::thread syncer([&] { EXPECT_TRUE(drives::sync(in).ok()); });
  // The writing end opens without waiting only once the walk has the FIFO open for reading.
  int writer;
  while ((writer = open(size.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO)
    std::this_thread::yield();
  EXPECT_GE(writer, 0) << strerror(errno);

  auto reader = std::async(std::launch::async, [] {
    std::shared_ptr<const drives::drivetable> table = drives::snapshot();
    return std::make_pair(drives::find(u"c:"), table->ntfsdrives());
  });
  // Bounded only so that a reader that does wait shows as a failure, not a hung test.
  const bool answered = reader.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the reader waited for the walk";
  if (writer >= 0) {
    EXPECT_EQ(write(writer, "1\n", 2), 2);
    close(writer);
  }
  syncer.join();
  auto [before, ntfs] = reader.get();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->source, old[0].source);
  EXPECT_EQ(ntfs, std::vector<std::u16string>{u"C:"});

  std::optional<drives::drive> after = drives::find(u"C:");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->source, sys.devnode("sdx").string());
  EXPECT_EQ(drives::snapshot()->serial(u"C:"), 2u);
}

// A resynchronisation that finds no drive, or none that opens, keeps the table it had.
TEST(drivesync, FindingNothingKeepsTheTable) {
  tempdir t;
  writefile(t / "old.img", ntfssector(1));
  volfix::settings s;
  ASSERT_TRUE(drives::sync(std::vector<drives::drive>{{u"D:", (t / "old.img").string(), "",
                                                       sourcekind::image, drives::typefixed}})
                  .ok());
  std::shared_ptr<const drives::drivetable> before = drives::snapshot();
  drives::discoverinput none;
  none.classdir = "/nonexistent/class/block";
  none.mountinfo = "21 20 0:20 / /proc rw - proc proc rw\n";
  EXPECT_TRUE(drives::sync(none).ok());
  EXPECT_EQ(drives::snapshot(), before);
  // A configured drive whose source is gone is listed, but opens no more than nothing does.
  s.write(volfix::driveskey({{"E:", (t / "gone").string()}}));
  EXPECT_TRUE(drives::sync().ok());
  EXPECT_EQ(drives::snapshot(), before);
  EXPECT_EQ(drives::find(u"D:")->source, (t / "old.img").string());
  EXPECT_FALSE(drives::find(u"E:").has_value());
  EXPECT_EQ(s.count("drives::discover: no drives found\n"), 1u);
  EXPECT_EQ(s.count("drives::sync: no drive opens; the table stays as it was\n"), 2u);
}

TEST(discoverempty, NothingFoundIsLogged) {
  fixture::logcapture log;
  drives::discoverinput in;
  // devdir keeps its default, but with no class folder to list, no node under the real /dev is
  // ever reached.
  in.classdir = "/nonexistent/class/block";
  in.mountinfo = "21 20 0:20 / /proc rw - proc proc rw\n";
  EXPECT_TRUE(drives::discover(in, {}).empty());
  EXPECT_EQ(log.count("drives::discover: no drives found\n"), 1u);
}

}  // namespace

namespace {

// An MBR disk image: partition 1 at sector 2048 of `type` holding `volume`, and nothing else.
std::string mbrdisk(uint8_t type, const std::string& volume) {
  // One MiB up to sector 2048 plus one MiB for the partition makes 2 MiB, or 4096 sectors, the
  // size the test below states in sysfs.
  std::string disk(2048 * 512 + (1 << 20), '\0');
  // MBR numbers are little-endian whatever the host is: 2048, or 0x800, is stored as 00 08 00 00.
  auto put32 = [&disk](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) disk[at + i] = char(v >> (8 * i));
  };
  // The first partition entry starts at byte 446, with its type at offset 4, first sector at 8 and
  // sector count at 12. The other three entries stay zero, which marks them unused.
  disk[446 + 4] = char(type);
  put32(446 + 8, 2048);
  put32(446 + 12, 2048);
  disk[510] = '\x55';
  disk[511] = '\xaa';
  // Replaces as many bytes as it inserts, so the image keeps its size as long as the volume fits
  // into the 1 MiB partition.
  disk.replace(2048 * 512, volume.size(), volume);
  return disk;
}

}  // namespace

// A whole disk the system shows no partition devices for (a loop device attached without
// partition scanning) offers its NTFS partitions as "DEVICE#N"; a disk with partition devices
// is found through them only, never twice.
TEST(discoverdisks, NtfsPartitionsOfWholeDisksWithoutPartitionDevices) {
  fakesysfs sys({
      {"loop0", "7:0", "4096", "0", ""},
      {"loop1", "7:1", "4096", "0", ""},
      {"sda", "8:0", "4096", "0", "0"},
      {"sda/sda1", "8:1", "2048", "", ""},
  });
  writefile(sys.devnode("loop0"), mbrdisk(0x07, ntfssector(7)));
  writefile(sys.devnode("loop1"), mbrdisk(0x0c, std::string(512, '\0')));  // FAT: nothing
  // The partition inside sda and the node sda1 are the same volume, with serial 8. Following both
  // routes would list it twice and give three drives instead of two.
  writefile(sys.devnode("sda"), mbrdisk(0x07, ntfssector(8)));
  writefile(sys.devnode("sda1"), ntfssector(8));
  drives::discoverinput in;
  in.classdir = sys.classdir();
  in.devdir = sys.devdir();
  std::vector<drives::drive> list = drives::discover(in, {});
  ASSERT_EQ(list.size(), 2u);
  // The number after "#" counts partitions from 1. Devices are visited in name order, so loop0
  // comes before sda1.
  EXPECT_EQ(list[0].source, sys.devdir() + "/loop0#1");
  EXPECT_EQ(list[0].kind, sourcekind::device);
  EXPECT_EQ(list[1].source, sys.devdir() + "/sda1");
  // The source text with its "#1" can be passed on as it stands: holdsntfs resolves it to the
  // partition, although no file has that name.
  EXPECT_TRUE(drives::holdsntfs(list[0].source));
}

}  // namespace ntfs
