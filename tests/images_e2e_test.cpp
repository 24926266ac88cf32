// Disks and images as users hold them, through the real service and nvfind: a volume in a
// partition table or an image format gives the same listing, deleted listing, content search,
// recovery and index as the raw volume; every other source is refused with what it is; and no
// source is written to.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "tests/support/command.h"
#include "tests/support/disks.h"
#include "tests/support/engine.h"
#include "tests/support/fixtures.h"
#include "tests/support/require.h"

namespace {

namespace fs = std::filesystem;

// Each line's leading "X:" (after the tab-separated fields of -l) made "?:", and sorted: the
// pool's threads report in no fixed order.
std::string normalised(const std::string& out, char letter) {
  std::istringstream in(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    const std::string drive = std::string(1, letter) + ":";
    // Every occurrence in the line is replaced, not just the first, and both sides of a comparison
    // come through here with their own letter: "Q:\a" and "R:\a" both become "?:\a". Stepping on
    // by 2 resumes the search after the colon.
    for (size_t at = 0; (at = line.find(drive, at)) != std::string::npos; at += 2) line[at] = '?';
    lines.push_back(line);
  }
  // Sorting comes after the letters are replaced, so the order cannot depend on which drive was
  // listed.
  std::sort(lines.begin(), lines.end());
  std::string joined;
  // Each line gets its newline back, the last one too, so counting '\n' in the result counts the
  // lines.
  for (const std::string& l : lines) joined += l + "\n";
  return joined;
}

// The images are made once for the suite.
class imagese2e : public ::testing::Test {
 protected:
  // A failure here is only recorded in skip_; SetUp then reports it for each test, before its body
  // uses the images.
  static void SetUpTestSuite() {
    std::string why;
    raw_ = fixtures::image("fixture", &why);
    if (raw_.empty()) {
      skip_ = "fixture image unavailable: " + why;
      // Leaving this early keeps dir_ empty, which tells TearDownTestSuite that there is nothing
      // to remove.
      return;
    }
    // The process id keeps test runs going on at the same time out of each other's directories.
    dir_ = fs::temp_directory_path() / ("nvimages." + std::to_string(getpid()));
    fs::create_directories(dir_);
    images_ = disks::make(raw_, dir_.string(), &why);
    if (images_.empty()) skip_ = why;
  }
  static void TearDownTestSuite() {
    // With an error_code, remove_all reports a failed removal there instead of throwing out of the
    // teardown.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  void SetUp() override {
    if (!skip_.empty()) NV_MISSING() << skip_;
  }

  // An empty skip_ means the images are ready. images_ maps the name of a form, such as "qcow2",
  // to the path of its file.
  static inline std::string skip_, raw_;
  static inline fs::path dir_;
  static inline std::map<std::string, std::string> images_;
};

// R: is the raw volume and the reference: its answers are gathered first, then every other drive
// is held against them. The files are hashed before the engine starts and again after it stops, so
// a change made at any time in between shows.
TEST_F(imagese2e, EveryFormAnswersAsTheRawVolumeAndNothingIsWritten) {
  // drive, setting, format and partition as --drives -l shows them
  struct source {
    char letter;
    // The path of the source, which may end in "#" and a partition number.
    std::string setting;
    // The tab-separated fields that follow the setting: format, partition, file system and
    // problem, with "-" for no problem.
    std::string shown;
  };
  // G names its partition with "#2", while M, P and F give only the path, so there the partition
  // shown is the one the service settles on by itself.
  const std::vector<source> volumes = {
      {'M', images_["mbr"],
       "raw\t5 of the MBR table, at byte " + std::to_string(disks::mbroffset) + "\tNTFS\t-"},
      {'G', images_["gpt"] + "#2",
       "raw\t2 of the GPT table, at byte " + std::to_string(disks::gptoffset) + "\tNTFS\t-"},
      {'Q', images_["qcow2"], "qcow2\tnone (the whole source)\tNTFS\t-"},
      {'E', images_["e01"], "E01\tnone (the whole source)\tNTFS\t-"},
      {'V', images_["vhdx"], "VHDX\tnone (the whole source)\tNTFS\t-"},
      {'H', images_["vhd"], "VHD\tnone (the whole source)\tNTFS\t-"},
      {'C', images_["child.vhd"], "VHD\tnone (the whole source)\tNTFS\t-"},
      {'D', images_["child.vhdx"], "VHDX\tnone (the whole source)\tNTFS\t-"},
      {'K', images_["vmdk"], "VMDK\tnone (the whole source)\tNTFS\t-"},
      {'A', images_["flat2.vmdk"], "VMDK\tnone (the whole source)\tNTFS\t-"},
      {'W', images_["sparse2.vmdk"], "VMDK\tnone (the whole source)\tNTFS\t-"},
      {'P', images_["gpt.qcow2"],
       "qcow2\t2 of the GPT table, at byte " + std::to_string(disks::gptoffset) + "\tNTFS\t-"},
      {'F', images_["mbr.e01"],
       "E01\t5 of the MBR table, at byte " + std::to_string(disks::mbroffset) + "\tNTFS\t-"},
  };
  std::map<std::string, std::string> drives = {{"R:", raw_}};
  for (const source& s : volumes) drives[std::string(1, s.letter) + ":"] = s.setting;
  // Keyed by path and filled from all of images_, so images that are not among the volumes above
  // are watched too. The raw volume is added by hand.
  std::map<std::string, std::string> before;
  for (const auto& [name, path] : images_) before[path] = disks::sha256(path);
  before[raw_] = disks::sha256(raw_);

  running::engine engine;
  std::string why, out, err;
  // The index goes under dir_, so the suite's teardown removes it with the images.
  const std::string settings = "\"IndexLocation\"=\"" + (dir_ / "index").string() + "\"\n";
  if (!engine.start(drives, settings, &why)) NV_MISSING() << "nvengine: " << why;

  std::map<std::string, std::string> raw;
  const std::vector<std::pair<std::string, std::vector<std::string>>> searches = {
      {"all", {"-q", "-l"}},
      {"deleted", {"-q", "-l", "-d"}},
      {"content", {"-q", "-c", "FIXTURE"}},
  };
  for (const auto& [what, args] : searches) {
    std::vector<std::string> a = args;
    a.push_back("R:");
    // Exit codes 0 and 1 both pass; a refused source gives 2, as the next test expects.
    EXPECT_LE(engine.nvfind(a, &out, &err), 1) << err;
    raw[what] = normalised(out, 'R');
  }
  // Guards the comparisons below: if the listing were empty on every drive, they would all agree
  // and prove nothing.
  EXPECT_GT(std::count(raw["all"].begin(), raw["all"].end(), '\n'), 50);
  EXPECT_LE(engine.nvfind({"-q", "R:"}, &out, &err), 1) << err;
  // Kept apart from the three searches because it is compared only with the indexed search of Q:
  // further down, which also runs without -l.
  raw["names"] = normalised(out, 'R');
  // A file with data, to recover from every drive.
  std::string entry;
  {
    // Takes the first line, in sorted text order, whose second field, the size, is over 100000.
    // Lines with a "$" are passed over, which leaves out NTFS's own files such as $MFT. The first
    // field is the record number, and it serves for every drive because they all hold the same
    // volume.
    std::istringstream in(raw["all"]);
    for (std::string line; std::getline(in, line);) {
      std::istringstream f(line);
      std::string number, size;
      std::getline(f, number, '\t');
      std::getline(f, size, '\t');
      if (std::stoull(size) > 100000 && line.find("$") == std::string::npos) {
        entry = number;
        break;
      }
    }
  }
  ASSERT_FALSE(entry.empty());
  const std::string rawcopy = (dir_ / "R.out").string();
  ASSERT_EQ(engine.nvfind({"--recover", "R:", entry, rawcopy}, &out, &err), 0) << err;

  for (const source& s : volumes) {
    const std::string drive = std::string(1, s.letter) + ":";
    SCOPED_TRACE(drive + " " + s.setting);
    for (const auto& [what, args] : searches) {
      std::vector<std::string> a = args;
      a.push_back(drive);
      EXPECT_LE(engine.nvfind(a, &out, &err), 1) << err;
      EXPECT_EQ(normalised(out, s.letter), raw[what]) << what;
    }
    const std::string copy = (dir_ / (std::string(1, s.letter) + ".out")).string();
    EXPECT_EQ(engine.nvfind({"--recover", drive, entry, copy}, &out, &err), 0) << err;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both files' contents into the
    // test log.
    EXPECT_TRUE(fixtures::readfile(copy) == fixtures::readfile(rawcopy));
    EXPECT_EQ(engine.nvfind({"--check", drive}, &out, &err), 0) << err;
    EXPECT_EQ(out, "ntfs\n");
  }
  // An index is kept per serial number, and every drive here has the raw volume's: the index
  // is built from one image, read through the journal's follow, and answers as a plain search
  // of the raw volume does.
  EXPECT_EQ(engine.nvfind({"--build-index", "Q:"}, &out, &err), 0) << err;
  EXPECT_LE(engine.nvfind({"-q", "-i", "Q:"}, &out, &err), 1) << err;
  EXPECT_EQ(normalised(out, 'Q'), raw["names"]);

  EXPECT_EQ(engine.nvfind({"--drives", "-l"}, &out, &err), 0) << err;
  for (const source& s : volumes) {
    // The closing newline pins the problem field to exactly "-", so a drive listed with a problem
    // does not match.
    std::string line = std::string(1, s.letter) + ":\t" + s.setting + "\t" + s.shown + "\n";
    EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
  }
  // The engine is stopped before hashing, so that anything it writes while shutting down is caught
  // as well.
  engine.stop();

  for (const auto& [path, hash] : before) {
    // An empty hash would equal another empty one, so a file that could not be hashed must not
    // count as unchanged.
    EXPECT_FALSE(hash.empty()) << path;
    EXPECT_EQ(disks::sha256(path), hash) << path << " was written";
  }
}

TEST_F(imagese2e, OtherSourcesAreRefusedWithWhatTheyAre) {
  struct {
    char letter;
    std::string setting;
    // The message nvfind prints after "nvfind: ". It begins with the letter, a colon and a space,
    // three characters that the --check test below cuts off: "X: is an exFAT volume" becomes "is
    // an exFAT volume".
    std::string says;
    std::string shown;
  } cases[] = {
      {'X', images_["exfat"], "X: is an exFAT volume", "raw\t-\texFAT\tis an exFAT volume"},
      {'B', images_["bitlocker"], "B: is encrypted with BitLocker (not supported)",
       "raw\t-\tBitLocker\tis encrypted with BitLocker (not supported)"},
      {'N', images_["noNTFS"],
       "N: is a partitioned disk (MBR) with no NTFS partition (partitions: 1 exFAT)",
       "raw\t-\t-\tis a partitioned disk (MBR) with no NTFS partition (partitions: 1 exFAT)"},
      {'U', images_["vdi"], "U: is an image format that is not supported (a VirtualBox VDI image)",
       "a VirtualBox VDI image\t-\t-\tis an image format that is not supported (a VirtualBox VDI "
       "image)"},
      {'Y', images_["ex01"],
       "Y: is an image format that is not supported (an Ex01 image (EWF version 2), which the "
       "installed libewf cannot read)",
       "an Ex01 image (EWF version 2), which the installed libewf cannot read\t-\t-\tis an "
       "image format that is not supported (an Ex01 image (EWF version 2), which the installed "
       "libewf cannot read)"},
  };
  std::map<std::string, std::string> drives;
  for (const auto& c : cases) drives[std::string(1, c.letter) + ":"] = c.setting;
  running::engine engine;
  std::string why, out, err;
  if (!engine.start(drives, "", &why)) NV_MISSING() << "nvengine: " << why;
  for (const auto& c : cases) {
    const std::string drive = std::string(1, c.letter) + ":";
    SCOPED_TRACE(drive);
    EXPECT_EQ(engine.nvfind({"-q", drive, "x"}, &out, &err), 2);
    EXPECT_EQ(err, "nvfind: " + c.says + "\n");
    // Each caller refuses it in its own words.
    EXPECT_EQ(engine.nvfind({"--build-index", drive}, &out, &err), 2);
    EXPECT_EQ(err, "nvfind: " + drive +
                       " is not an NTFS drive the service knows, so it has no "
                       "index\n");
    // All cases share this path, which works because a refused recovery must leave no file behind.
    const std::string kept = (dir_ / "recovered").string();
    EXPECT_EQ(engine.nvfind({"--recover", drive, "5", kept}, &out, &err), 2);
    EXPECT_EQ(err, "nvfind: " + c.says + "\n");
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(engine.nvfind({"--stat", drive, "5"}, &out, &err), 2);
    EXPECT_EQ(err, "nvfind: cannot read record 5 of " + drive + " (" + drive +
                       " is not an NTFS volume: its files have no MFT records)\n");
    // Unlike the commands above, --check -l exits with 1 and gives the problem in its standard
    // output.
    EXPECT_EQ(engine.nvfind({"--check", drive, "-l"}, &out, &err), 1);
    EXPECT_NE(out.find("problem: " + c.says.substr(3) + "\n"), std::string::npos) << out;
  }
  EXPECT_EQ(engine.nvfind({"--drives", "-l"}, &out, &err), 0) << err;
  for (const auto& c : cases) {
    std::string line = std::string(1, c.letter) + ":\t" + c.setting + "\t" + c.shown + "\n";
    EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
  }
}

}  // namespace

namespace {

// A disk made elsewhere (Debian's forensics-samples-ntfs: an MBR disk with NTFS at sector
// 2048): the service finds the partition, lists what the partition alone lists, and recovers
// what icat -o 2048 reads.
TEST(imagessample, ThirdPartyDiskMatchesTheSleuthKit) {
  const std::string packed = "/usr/share/forensics-samples/fs.ntfs.xz";
  if (!fs::exists(packed)) NV_MISSING() << "forensics-samples-ntfs is not installed";
  if (!command::exists("icat") || !command::exists("xz")) NV_MISSING() << "icat or xz missing";
  const fs::path dir = fs::temp_directory_path() / ("nvsample." + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string disk = (dir / "fs.ntfs").string(), part = (dir / "part.ntfs").string();
  ASSERT_EQ(command::run({"xz", "-dkc", packed}, nullptr, disk), 0);
  // Skipping 2048 blocks of 512 bytes starts the copy at byte 1048576, the offset --drives -l must
  // show for S: below.
  ASSERT_EQ(command::run({"dd", "if=" + disk, "of=" + part, "bs=512", "skip=2048", "status=none"},
                         nullptr),
            0);
  const std::string hash = disks::sha256(disk);

  running::engine engine;
  std::string why, out, err, whole;
  // S: is the whole disk, where the partition has to be found; T: is the same partition cut out,
  // so it needs no table.
  if (!engine.start({{"S:", disk}, {"T:", part}}, "", &why)) NV_MISSING() << "nvengine: " << why;
  EXPECT_LE(engine.nvfind({"-q", "-l", "T:"}, &whole, &err), 1) << err;
  EXPECT_LE(engine.nvfind({"-q", "-l", "S:"}, &out, &err), 1) << err;
  EXPECT_EQ(normalised(out, 'S'), normalised(whole, 'T'));
  EXPECT_EQ(engine.nvfind({"--drives", "-l"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("S:\t" + disk + "\traw\t1 of the MBR table, at byte 1048576\tNTFS\t-\n"),
            std::string::npos)
      << out;

  // Every file with data the listing shows, recovered, is what icat reads.
  std::istringstream in(whole);
  int compared = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string entry, size;
    std::getline(f, entry, '\t');
    std::getline(f, size, '\t');
    // Empty files would compare equal without proving anything, and names with a "$" are left out
    // as in the search for a file above.
    if (size == "0" || line.find('$') != std::string::npos) continue;
    const std::string copy = (dir / ("r" + entry)).string();
    if (engine.nvfind({"--recover", "S:", entry, copy}, &out, &err) != 0) continue;  // folders
    std::string icat;
    // icat's -o counts in sectors, so 2048 is the same start that dd used, and the record number
    // means the same file to both tools.
    ASSERT_EQ(command::run({"icat", "-o", "2048", disk, entry}, &icat), 0) << entry;
    EXPECT_TRUE(fixtures::readfile(copy) == icat) << entry;
    ++compared;
  }
  // Recoveries that exit with an error are passed over above, so without this the loop could end
  // without comparing a single file.
  EXPECT_GT(compared, 0);
  engine.stop();
  EXPECT_EQ(disks::sha256(disk), hash);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
