// Rotating files over a real store directory; write failures come from a
// small tmpfs (out of space, out of inodes) mounted in a child process.
#include "common/core/rotating_file.h"

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/core/tests/filesystem_test_util.h"

namespace ozn::filesystem {
namespace {

namespace bfs = boost::filesystem;
namespace pt = boost::property_tree;
using ozn::testing::LogCapture;
using ozn::testing::ReadFile;
using ozn::testing::TempDir;
using ozn::testing::WriteFile;

// The view does not own its bytes. In a call such as Write(View("x")) the temporary string lives
// until the end of the full expression, which is long enough for the write but not for keeping the
// view.
cbyte_array_view View(const std::string& s) {
  return cbyte_array_view(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Name -> content of every file in `dir`.
std::map<std::string, std::string> Contents(const path_t& dir) {
  std::map<std::string, std::string> files;
  if (!bfs::exists(dir)) return files;
  for (const auto& e : bfs::directory_iterator(dir)) {
    // Subdirectories are left out, so a test can nest stores or mount points below the directory
    // it lists.
    if (bfs::is_regular_file(e.status())) files[e.path().filename().string()] = ReadFile(e.path());
  }
  return files;
}

// A rotating file on a clock the test sets.
class ClockedFile : public RotatingFile {
 public:
  using RotatingFile::RotatingFile;
  // Seconds since the epoch, used as the number in file names. It stands still until a test moves
  // it, so several files opened in one test share a second and need the +NNN suffix.
  std::time_t now = 1700000000;

 protected:
  std::time_t Now() const override { return now; }
};

// Free space plays no part unless a test says so.
FileStore::Options StoreOptions(const path_t& dir) {
  FileStore::Options o(dir);
  // The default is 1 GiB, which would make results depend on how full the test machine's disk is.
  // The limits on total size and file count keep their defaults.
  o.min_free_space = 0;
  return o;
}

// The name is a pattern: its stem and extension end up on either side of the time, as in
// metrics_1700000000.txt.
RotatingFile::Options FileOptions(uint64_t max_size, const char* name = "metrics.txt") {
  RotatingFile::Options o{path_t(name)};
  o.policy.max_size = max_size;
  return o;
}

TEST(RotationOptionsTest, FromPathAndFromConfiguration) {
  FileRotationPolicy policy;
  EXPECT_EQ(policy.max_size, 104857600u);
  EXPECT_EQ(policy.ToString(), "{ max_size: 100.0 MiB }");
  // An absent configuration node gives the same policy as the default constructor.
  EXPECT_EQ(FileRotationPolicy(boost::none).max_size, 104857600u);

  // A single path is split: the parent directory configures the store and the last component names
  // the file.
  FileRotation::Options o("/var/log/ozn/metrics.txt");
  EXPECT_EQ(o.store.path, "/var/log/ozn");
  EXPECT_EQ(o.file.filename, "metrics.txt");
  EXPECT_TRUE(o.IsValid());
  EXPECT_EQ(o.ToString(),
            "{ store: { path: '/var/log/ozn', min_free_space: 1.0 GiB, max_size: 1.0 GiB, "
            "max_files: 1000 }, file: { filename: 'metrics.txt', rotation policy: { max_size: "
            "100.0 MiB } } }");

  pt::ptree node;
  node.put("store.path", "/data");
  node.put("store.max_files", "5");
  node.put("file.filename", "out.log");
  node.put("file.rotation_policy.max_size", "2 KiB");
  FileRotation::Options c(node);
  EXPECT_EQ(c.store.path, "/data");
  EXPECT_EQ(c.store.max_files, 5u);
  EXPECT_EQ(c.file.filename, "out.log");
  EXPECT_EQ(c.file.policy.max_size, 2048u);

  // An empty size counts as not given and falls back to the default, while an explicit 0 is taken
  // as it stands and makes the options invalid.
  node.put("file.rotation_policy.max_size", "");
  EXPECT_EQ(FileRotation::Options(node).file.policy.max_size, 104857600u);
  node.put("file.rotation_policy.max_size", "0");
  EXPECT_FALSE(FileRotation::Options(node).IsValid());

  pt::ptree no_file;
  no_file.put("store.path", "/data");
  // The file section and its filename are required, and leaving out either one throws from the
  // constructor. An empty filename given directly is caught by IsValid instead.
  EXPECT_THROW(FileRotation::Options{no_file}, pt::ptree_bad_path);
  pt::ptree no_name;
  no_name.put("rotation_policy.max_size", "1");
  EXPECT_THROW(RotatingFile::Options{no_name}, pt::ptree_bad_path);
  EXPECT_FALSE(RotatingFile::Options(path_t()).IsValid());
}

class RotatingFileTest : public ::testing::Test {
 protected:
  // Declared first because dir is initialised from it. The stores and files in the tests refer to
  // fs, which outlives them since they are locals of the test body.
  TempDir tmp_{"ozn-files"};
  const bfs::path dir{tmp_.path().string()};
  std::unique_ptr<FileSystem> fs = make_filesystem();
};

TEST_F(RotatingFileTest, RotatesBeforeAWriteWouldPassTheLimit) {
  FileStore store(StoreOptions(dir), *fs);
  ClockedFile file(FileOptions(100), store, *fs);
  std::string sixty(60, 'a'), big(150, 'b'), exact(100, 'c');
  // With a limit of 100 the first 60 bytes fit and the file stays open for more. The clock does
  // not move until later, so the next three files get +001, +002 and +003.
  EXPECT_EQ(file.Write(View(sixty)), 60u);
  EXPECT_TRUE(file.IsOpen());
  EXPECT_EQ(file.Write(View(sixty)), 60u);  // 120 > 100: a new file first
  EXPECT_EQ(file.Write(View(big)), 150u);   // too big for any file: a file of its own
  EXPECT_FALSE(file.IsOpen());              // full, rotated at once
  EXPECT_EQ(file.Write(View(exact)), 100u);
  EXPECT_FALSE(file.IsOpen());
  file.now += 1;
  EXPECT_EQ(file.Write(View("x")), 1u);
  // This file is still open, so its byte has to be flushed before Contents reads the directory.
  file.Flush();

  EXPECT_EQ(Contents(dir), (std::map<std::string, std::string>{
                                      {"metrics_1700000000.txt", sixty},
                                      {"metrics_1700000000+001.txt", sixty},
                                      {"metrics_1700000000+002.txt", big},
                                      {"metrics_1700000000+003.txt", exact},
                                      {"metrics_1700000001.txt", "x"},
                                  }));
}

TEST_F(RotatingFileTest, NamesSkipExistingFiles) {
  // After the clock stepped back, names of that second are taken already.
  WriteFile(dir / "metrics_1700000000.txt", "old");
  WriteFile(dir / "metrics_1700000000+001.txt", "old");
  FileStore store(StoreOptions(dir), *fs);
  ClockedFile file(FileOptions(10), store, *fs);
  // The plain name and +001 exist, so the search settles on +002; the write after the Close goes
  // on to +003.
  file.Write(View("new"));
  file.Close();
  file.Write(View("newer"));
  file.Close();
  auto files = Contents(dir);
  // Looking up a missing name in the map yields an empty string, so an absent file fails these
  // comparisons as well.
  EXPECT_EQ(files["metrics_1700000000.txt"], "old");
  EXPECT_EQ(files["metrics_1700000000+001.txt"], "old");
  EXPECT_EQ(files["metrics_1700000000+002.txt"], "new");
  EXPECT_EQ(files["metrics_1700000000+003.txt"], "newer");

  // Stem and extension each may be empty.
  ClockedFile bare(FileOptions(10, "log"), store, *fs);
  // Without an extension the name ends at the time: log_1700000000.
  bare.Write(View("1"));
  bare.Close();
  // A name that starts with its dot has an empty stem, so the result begins with the underscore.
  ClockedFile dotted(FileOptions(10, ".cfg"), store, *fs);
  dotted.Write(View("2"));
  dotted.Close();
  files = Contents(dir);
  EXPECT_EQ(files["log_1700000000"], "1");
  EXPECT_EQ(files["_1700000000.cfg"], "2");
}

// Every name is taken.
class AllNamesTaken : public FileSystemImpl {
 public:
  using FileSystemImpl::Exists;
  // Leaves ec alone, so the caller sees a plain yes and not a failed test. The using-declaration
  // keeps the other Exists overloads visible, which this override would otherwise hide.
  bool Exists(const path_t& p, error_code& ec) override { return true; }
};

TEST_F(RotatingFileTest, GivesUpWhenNoNameIsFree) {
  AllNamesTaken taken;
  FileStore store(StoreOptions(dir), taken);
  ClockedFile file(FileOptions(10), store, taken);
  LogCapture log(OZN_DEBUG);
  error_code ec;
  // The suffix is tried up to +65535 before the write gives up with EEXIST. Debug logging of that
  // many tries can be long, which is why a failure prints just the last 2000 characters.
  EXPECT_EQ(file.Write(View("abc"), ec), 0u);
  std::string out = log.Stop();
  EXPECT_EQ(ec.value(), EEXIST);
  EXPECT_NE(out.find("RotatingFile[metrics.txt] Write: failed to find new name for a file (last "
                     "tried 'metrics_1700000000+65535.txt')"),
            std::string::npos)
      << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
  EXPECT_TRUE(Contents(dir).empty());
}

// A failed open keeps its name: the next write retries it with the mode
// saved then.
TEST_F(RotatingFileTest, SavedOpenModeAndRetriedOpens) {
  FileStore store(StoreOptions(dir), *fs);
  ClockedFile file(FileOptions(100), store, *fs);
  // The mode takes effect at the next write. A file opened for reading cannot be created this way,
  // so the write opens nothing and reports 0 bytes.
  file.Open(std::ios_base::in);  // saved only
  EXPECT_FALSE(file.IsOpen());
  error_code ec;
  EXPECT_EQ(file.Write(View("a"), ec), 0u);
  EXPECT_EQ(ec.value(), 25);
  EXPECT_FALSE(file.IsGood());
  file.now += 5;  // a reused name ignores the clock
  // Cleared before each further write, so the value checked next stems from that write and not
  // from the one before.
  ec.clear();
  EXPECT_EQ(file.Write(View("a"), ec), 0u);
  EXPECT_EQ(ec.value(), 25);

  // Replaces the saved mode. The retry then succeeds under the name chosen at the first attempt,
  // 1700000000, although the clock has moved on by 5.
  file.Open(std::ios_base::out | std::ios_base::trunc);
  ec.clear();
  EXPECT_EQ(file.Write(View("b"), ec), 1u);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(file.IsGood());
  file.Close();
  EXPECT_EQ(Contents(dir), (std::map<std::string, std::string>{
                                      {"metrics_1700000000.txt", "b"}}));
}

TEST_F(RotatingFileTest, CreatesItsDirectoryAtTheFirstWrite) {
  path_t nested = dir / "a" / "b";
  FileStore store(StoreOptions(nested), *fs);
  ClockedFile file(FileOptions(100), store, *fs);
  // Building the store and the file leaves the disk untouched; the missing parents are created by
  // the write.
  EXPECT_FALSE(bfs::exists(nested));
  EXPECT_EQ(file.Write(View("hello")), 5u);
  file.Flush();
  EXPECT_EQ(ReadFile(nested / "metrics_1700000000.txt"), "hello");

  // A regular file took the directory's place: the name test itself fails.
  FileStore blocked_store(StoreOptions(dir / "e"), *fs);
  ClockedFile blocked(FileOptions(100), blocked_store, *fs);
  // Created after the store and the file are built, so that the write is what meets the obstacle.
  // The overload without an error_code reports this by throwing.
  WriteFile(dir / "e", "");
  EXPECT_THROW(blocked.Write(View("x")), std::runtime_error);
}

TEST_F(RotatingFileTest, CloseWithoutAFileHandsTheDirectoryToTheStore) {
  FileStore store(StoreOptions(dir), *fs);
  ClockedFile file(FileOptions(100), store, *fs);
  LogCapture log(OZN_DEBUG);
  file.Close();
  std::string out = log.Stop();
  EXPECT_NE(out.find("RotatingFile[metrics.txt] Close"), std::string::npos);
  // The closing quote is left out of the pattern, so a path that goes on after the directory name,
  // for instance with a slash, matches too.
  EXPECT_NE(out.find("Store - skipping file '" + dir.string()), std::string::npos) << out;
}

TEST_F(RotatingFileTest, LastFileSurvivesAndIsListedAtTheNextStart) {
  FileRotation::Options options(dir / "out.log");
  options.store.min_free_space = 0;
  {
    FileRotation rotation(options);
    // The scope ends right after this write, so it is the destructor that has to bring the bytes
    // to disk. FileRotation runs on the real clock, which is why the test reads names from the
    // directory instead of predicting them.
    rotation.file.Write(View("last words"));
  }
  auto files = Contents(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, "last words");

  options.store.max_files = 1;
  // Capture starts before the second rotation is built, because the scan message is logged before
  // the first write finishes.
  LogCapture log(OZN_DEBUG);
  {
    FileRotation again(options);
    again.file.Write(View("more"));
  }
  std::string out = log.Stop();
  EXPECT_NE(out.find("Scan - found 1 file(s), oldest '" + files.begin()->first + "'"),
            std::string::npos)
      << out;
  // The second file pushed the first one out.
  files = Contents(dir);
  // With max_files at 1 there is room for one file, so the older one goes. The contents tell them
  // apart, whatever the clock made of the names.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.begin()->second, "more");
}

TEST_F(RotatingFileTest, ConcurrentWritesStayWhole) {
  FileStore store(StoreOptions(dir), *fs);
  // Records are 32 bytes: three make 96, and a fourth would make 128, over the limit of 100. The
  // 600 records fill exactly 200 files, well below the store's default of 1000, so none is removed
  // before the count.
  RotatingFile file(FileOptions(100), store, *fs);
  constexpr int kThreads = 4, kRecords = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&file, t] {
      for (int i = 0; i < kRecords; ++i) {
        // 31 padded characters, a newline and the terminator of snprintf; the write passes 32
        // bytes and leaves the terminator out.
        char rec[33];
        std::snprintf(rec, sizeof rec, "%-31s\n", ("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
        file.Write(cbyte_array_view(reinterpret_cast<const uint8_t*>(rec), 32));
      }
    });
  }
  for (auto& th : threads) th.join();
  file.Close();
  std::multiset<std::string> records;
  for (const auto& [name, content] : Contents(dir)) {
    EXPECT_EQ(content.size(), 96u) << name;  // three whole records per file
    for (size_t i = 0; i + 32 <= content.size(); i += 32) records.insert(content.substr(i, 32));
  }
  EXPECT_EQ(records.size(), size_t(kThreads * kRecords));
  // Thread and index make the records distinct, so equal counts mean that none was written twice
  // in place of a lost one.
  EXPECT_EQ(std::set<std::string>(records.begin(), records.end()).size(), records.size());
}

TEST_F(RotatingFileTest, WriteFailuresRotateOrRetry) {
  path_t mnt = dir / "mnt";
  bfs::create_directory(mnt);
  // Starts at a failing value, so that 0 has to come from the child.
  int status = -1;
  // Four pages and four inodes (the root directory takes one).
  bool ran = ozn::testing::RunWithTmpfs(mnt, 16 << 10, [&] {
    ASSERT_EQ(::mount("tmpfs", mnt.c_str(), "tmpfs", MS_REMOUNT, "size=16k,nr_inodes=4"), 0);
    auto fs = make_filesystem();
    FileStore::Options so(mnt);
    so.min_free_space = 0;
    FileStore store(so, *fs);
    // The limit of 1 MiB is far above the 64 KiB written, so the rotation seen here comes from the
    // failed write and not from the size.
    ClockedFile file(FileOptions(1 << 20), store, *fs);

    // Out of space part-way: the partial file goes to the store and the
    // next write starts another one.
    std::string big(64 << 10, 'x');
    error_code ec;
    uint64_t n = file.Write(View(big), ec);
    EXPECT_EQ(ec.value(), ENOSPC);
    EXPECT_LT(n, big.size());
    EXPECT_FALSE(file.IsOpen());
    auto files = Contents(mnt);
    // Stops the block if the directory is empty, because the next lines dereference the first
    // entry.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->first, "metrics_1700000000.txt");
    EXPECT_FALSE(files.begin()->second.empty());
    // Gives back the pages, the inode and the name for the next steps.
    bfs::remove(mnt / "metrics_1700000000.txt");

    // Out of inodes: the open fails and the same name is tried again.
    WriteFile(mnt / "fill1", "");
    // Three files and the root directory use up the four inodes.
    WriteFile(mnt / "fill2", "");
    WriteFile(mnt / "fill3", "");
    ec.clear();
    EXPECT_EQ(file.Write(View("abc"), ec), 0u);
    EXPECT_EQ(ec.value(), ENOSPC);
    EXPECT_FALSE(file.IsGood());
    ec.clear();
    EXPECT_EQ(file.Write(View("abc"), ec), 0u);
    EXPECT_EQ(ec.value(), ENOSPC);
    // Frees one inode, which is what the retried open needs.
    bfs::remove(mnt / "fill1");
    ec.clear();
    EXPECT_EQ(file.Write(View("abc"), ec), 3u);
    EXPECT_FALSE(ec);
    file.Close();
    // The suffix went on to +001 although the first file is gone, and the two failed opens used up
    // no further names.
    EXPECT_EQ(ReadFile(mnt / "metrics_1700000000+001.txt"), "abc");

    // The store's directory cannot be created.
    FileStore sub_store(StoreOptions(mnt / "sub"), *fs);
    ClockedFile sub(FileOptions(100), sub_store, *fs);
    // A read-only remount is refused while a file is open for writing, so the Close above has to
    // come first. After it, creating sub fails with EROFS, the 30 in the log text.
    ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    LogCapture log(OZN_DEBUG);
    ec.clear();
    EXPECT_EQ(sub.Write(View("x"), ec), 0u);
    EXPECT_EQ(ec.value(), EROFS);
    EXPECT_NE(log.Stop().find("RotatingFile[metrics.txt] Write: failed to create directories: 30-"),
              std::string::npos);
  }, &status);
  if (!ran) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  // The expectations in the block ran in the child, so their outcome reaches this process through
  // the status.
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ozn::filesystem
