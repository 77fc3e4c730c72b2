// The file store on a per-test directory; free-space limits on a small tmpfs
// mounted in a child process.
#include "common/core/file_store.h"

#include <set>
#include <string>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "common/core/tests/filesystem_test_util.h"

namespace ozn::filesystem {
namespace {

namespace bfs = boost::filesystem;
namespace pt = boost::property_tree;
using ozn::testing::CountOf;
using ozn::testing::LogCapture;
using ozn::testing::TempDir;
using ozn::testing::WriteFile;

std::set<std::string> Listing(const path_t& dir) {
  std::set<std::string> names;
  // The iterator does not descend, so a subdirectory shows up as one name and its contents do not.
  // The set makes the comparison independent of the order in which entries are read.
  for (const auto& e : bfs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A file of `size` bytes last written at `time`.
void MakeFile(const path_t& p, size_t size, std::time_t time) {
  WriteFile(p, std::string(size, 'x'));
  // Set after the write, since writing would move the time to now.
  bfs::last_write_time(p, time);
}

// The defaults keep the other two limits out of the way: 1 GiB is far above what the tests write,
// and a minimum of 0 free bytes makes the result independent of the disk in use.
FileStore::Options Limits(const path_t& dir, uint64_t max_files, uint64_t max_size = 1 << 30,
                          uint64_t min_free = 0) {
  FileStore::Options o(dir);
  o.max_files = max_files;
  o.max_size = max_size;
  o.min_free_space = min_free;
  return o;
}

TEST(FileStoreOptionsTest, FromPathAndFromConfiguration) {
  FileStore::Options plain("/var/x");
  EXPECT_EQ(plain.ToString(),
            "{ path: '/var/x', min_free_space: 1.0 GiB, max_size: 1.0 GiB, max_files: 1000 }");
  EXPECT_TRUE(plain.IsValid());

  pt::ptree node;
  // The inner quotes are part of the value. They are needed for a path with a blank; the unquoted
  // "/var/a b" further down throws.
  node.put("path", "\"/var/log/a b\"");
  node.put("min_free_space", "10 MiB");
  node.put("max_size", "5kib");
  node.put("max_files", "12");
  FileStore::Options o(node);
  EXPECT_EQ(o.path, "/var/log/a b");
  EXPECT_EQ(o.min_free_space, 10u << 20);
  // Units are read in any case shown here and without a blank before them: "5kib" gives 5 * 1024 =
  // 5120 bytes.
  EXPECT_EQ(o.max_size, 5u << 10);
  EXPECT_EQ(o.max_files, 12u);

  // Unreadable values keep their defaults.
  node.put("min_free_space", "");
  // The decimal unit kB is not understood, so this gives the default of 1 GiB and not 3000 bytes.
  node.put("max_size", "3 kB");
  node.put("max_files", "many");
  FileStore::Options d(node);
  EXPECT_EQ(d.min_free_space, 1u << 30);
  EXPECT_EQ(d.max_size, 1u << 30);
  EXPECT_EQ(d.max_files, 1000u);
  // A minus sign must not wrap to a huge unsigned count. Even "-0" is turned down, as are hex
  // digits and trailing words, and each falls back to 1000.
  for (const char* files : {"-1", "-0", "0x10", "12 files"}) {
    node.put("max_files", files);
    EXPECT_EQ(FileStore::Options(node).max_files, 1000u) << files;
  }

  pt::ptree two_words;
  two_words.put("path", "/var/a b");
  EXPECT_THROW(FileStore::Options{two_words}, pt::ptree_bad_data);
  // The path has no default: a missing key throws bad_path, while one that cannot be read throws
  // bad_data.
  EXPECT_THROW(FileStore::Options{pt::ptree()}, pt::ptree_bad_path);

  struct Case {
    const char* path;
    uint64_t max_size, max_files, min_free;
    bool valid;
  } cases[] = {{"/x", 1, 1, 0, true}, {"", 1, 1, 0, false}, {"/x", 0, 1, 0, false},
               {"/x", 1, 0, 0, false}};
  // Each invalid row breaks one condition: empty path, zero size or zero files. A minimum free
  // space of 0 is valid.
  for (const auto& c : cases) {
    FileStore::Options v(c.path);
    v.max_size = c.max_size;
    v.max_files = c.max_files;
    v.min_free_space = c.min_free;
    EXPECT_EQ(v.IsValid(), c.valid) << c.path << c.max_size << c.max_files;
  }
}

class FileStoreTest : public ::testing::Test {
 protected:
  TempDir tmp_{"ozn-files"};
  // Must stay below tmp_, because members are initialized in declaration order and this one reads
  // it.
  const bfs::path dir{tmp_.path().string()};
  std::unique_ptr<FileSystem> fs = make_filesystem();
};

TEST_F(FileStoreTest, MissingDirectoryStartsEmpty) {
  LogCapture log(OZN_DEBUG);
  // The constructor scans, so the capture has to start before it. It does not create the
  // directory, as the last check shows.
  FileStore store(Limits(dir / "later", 1), *fs);
  EXPECT_TRUE(store.CheckLimits());  // the failed space query counts as met
  std::string out = log.Stop();
  EXPECT_NE(out.find("Scan - directory does not exist"), std::string::npos) << out;
  EXPECT_NE(out.find("Couldn't get info on free space for '" + (dir / "later").string() + "'"),
            std::string::npos);
  EXPECT_FALSE(bfs::exists(dir / "later"));
}

TEST_F(FileStoreTest, ScanOrdersByWriteTimeAndTrimsTheOldest) {
  MakeFile(dir / "d", 10, 1000);
  MakeFile(dir / "a", 10, 4000);
  MakeFile(dir / "c", 10, 2000);
  MakeFile(dir / "b", 10, 3000);
  bfs::create_directory(dir / "sub");
  MakeFile(dir / "sub" / "inner", 10, 10);
  bfs::create_symlink(dir / "sub" / "inner", dir / "link");  // counts: a regular file behind it
  // Dates the file behind the link, and the link is ordered by that time. It becomes the newest
  // entry at 5000 seconds, which the log shows as 01:23:20.
  bfs::last_write_time(dir / "sub" / "inner", 5000);

  LogCapture log(OZN_DEBUG);
  FileStore store(Limits(dir, 3), *fs);
  std::string out = log.Stop();
  // Five files against a limit of 3: "d" (1000) and "c" (2000) go as the oldest. The directory
  // "sub" is neither counted nor removed.
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"a", "b", "link", "sub"}));
  EXPECT_NE(out.find("Scan - not a file 'sub'"), std::string::npos) << out;
  EXPECT_NE(out.find("Scan - found 5 file(s), oldest 'd' @ 1970-01-01T00:16:40, newest 'link' @ "
                     "1970-01-01T01:23:20"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Trim - done"), std::string::npos);
  EXPECT_TRUE(store.CheckLimits());
}

TEST_F(FileStoreTest, StoreTrimsByCountAndBySize) {
  {
    FileStore store(Limits(dir, 3), *fs);
    LogCapture log(OZN_DEBUG);
    for (const char* n : {"1", "2", "3"}) {
      WriteFile(dir / n, "x");
      store.Store(n);
    }
    EXPECT_EQ(Listing(dir).size(), 3u);
    WriteFile(dir / "4", "x");
    store.Store("4");
    std::string out = log.Stop();
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"2", "3", "4"}));
    // The first three files stay within the limit, so the only trim that is logged belongs to the
    // fourth.
    EXPECT_EQ(CountOf(out, "Trim - done"), 1u) << out;
  }
  // Clears the directory, so that the scan of the second store starts from nothing.
  for (const char* n : {"2", "3", "4"}) bfs::remove(dir / n);

  // The size limit of 250 bytes decides here. "c" brings the total to 300 and costs "a"; "d"
  // brings it from 200 back to 300 and costs "b".
  FileStore store(Limits(dir, 100, 250), *fs);
  for (const char* n : {"a", "b", "c", "d"}) {
    WriteFile(dir / n, std::string(100, 'x'));
    store.Store(dir / n);  // a full path works as well
  }
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"c", "d"}));
}

TEST_F(FileStoreTest, FilesGoneAlreadyAreDroppedQuietly) {
  FileStore store(Limits(dir, 2), *fs);
  for (const char* n : {"a", "b"}) {
    WriteFile(dir / n, "x");
    store.Store(n);
  }
  // Deleted behind the store's back, so "a" is still listed. Storing "c" makes three entries
  // against a limit of 2, and "a" is the oldest.
  bfs::remove(dir / "a");
  LogCapture log(OZN_DEBUG);
  WriteFile(dir / "c", "x");
  store.Store("c");
  std::string out = log.Stop();
  EXPECT_EQ(out.find("failed to remove"), std::string::npos) << out;
  // "a" was dropped without taking "b" along.
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"b", "c"}));
  EXPECT_TRUE(store.CheckLimits());
}

// A listed name that became a non-empty directory cannot be removed.
void MakeStuck(const path_t& p) {
  bfs::remove(p);
  bfs::create_directory(p);
  // The file inside makes the removal fail with error 39, directory not empty.
  WriteFile(p / "keep", "");
}

TEST_F(FileStoreTest, StuckOldFileMakesTheStoreDeleteNewerOnes) {
  FileStore store(Limits(dir, 3), *fs);
  for (const char* n : {"1", "2", "3"}) {
    WriteFile(dir / n, "x");
    store.Store(n);
  }
  MakeStuck(dir / "1");
  LogCapture log(OZN_DEBUG);
  WriteFile(dir / "4", "x");
  store.Store("4");
  std::string out = log.Stop();
  EXPECT_EQ(CountOf(out, "Trim - failed to remove file '1': 39-"), 1u) << out;
  EXPECT_NE(out.find("errorCode=\"CMNLIB50\""), std::string::npos);
  // The stuck "1" still counts towards the limit of 3. Trimming therefore goes on to "2" and stops
  // there, with the limit met by "1", "3" and "4".
  EXPECT_EQ(Listing(dir), (std::set<std::string>{"1", "3", "4"}));
  EXPECT_EQ(out.find("Trim - incomplete"), std::string::npos);
}

// On a file system remounted read-only every removal fails.
TEST_F(FileStoreTest, EveryRemovalFailingLogsEachButNoSummary) {
  path_t mnt = dir / "mnt";
  bfs::create_directory(mnt);
  // Starts as a failure value, so a child that never reports cannot pass for a success.
  int status = -1;
  bool ran = ozn::testing::RunWithTmpfs(mnt, 1 << 20, [&] {
    auto fs = make_filesystem();
    FileStore store(Limits(mnt, 2), *fs);
    // All three files are written while the mount is still writable. The store was built before
    // them, so it learns of each through Store alone.
    for (const char* n : {"1", "2", "3"}) WriteFile(mnt / n, "x");
    store.Store("1");
    store.Store("2");
    // From here on a removal fails with error 30, read-only file system.
    ASSERT_EQ(::mount(nullptr, mnt.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    LogCapture log(OZN_DEBUG);
    store.Store("3");
    std::string out = log.Stop();
    // The third file exceeds the limit of 2, and the trim tries each entry once, even the one just
    // stored. With none removed, the limit stays exceeded.
    for (const char* n : {"1", "2", "3"}) {
      EXPECT_EQ(CountOf(out, std::string("Trim - failed to remove file '") + n + "': 30-"), 1u)
          << out;
    }
    EXPECT_EQ(out.find("Trim - incomplete"), std::string::npos);
    EXPECT_FALSE(store.CheckLimits());
  }, &status);
  if (!ran) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  // The checks above ran in the child process; its exit status carries their outcome to the
  // parent.
  EXPECT_EQ(status, 0);
}

TEST_F(FileStoreTest, StoreResolvesBareNamesInsideItsDirectory) {
  bfs::create_directory(dir / "store");
  bfs::create_directory(dir / "elsewhere");
  FileStore store(Limits(dir / "store", 1), *fs);
  WriteFile(dir / "elsewhere" / "f", "abc");

  LogCapture log(OZN_DEBUG);
  // A bare name is looked up below the store's directory, where no "f" exists, hence error 2. The
  // full path on the next line is taken as it stands.
  store.Store("f");  // not in the store's directory
  store.Store(dir / "elsewhere" / "f");
  // An empty name resolves to the store's directory itself, which is not a file that could be
  // listed.
  store.Store("");
  std::string out = log.Stop();
  EXPECT_NE(out.find("Store - skipping file '" + (dir / "store" / "f").string() + "': 2-"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("skipping file '" + (dir / "elsewhere" / "f").string()), std::string::npos);
  EXPECT_NE(out.find("Failed to get info for file '" + (dir / "store").string()),
            std::string::npos);

  error_code ec;
  auto info = store.GetFileInfo(dir / "elsewhere" / "f", ec);
  EXPECT_FALSE(ec);
  EXPECT_EQ(info.name, "f");
  EXPECT_EQ(info.size, 3u);
  EXPECT_EQ(info.last_write_time, bfs::last_write_time(dir / "elsewhere" / "f"));
  store.GetFileInfo(dir / "none", ec);
  EXPECT_EQ(ec.value(), ENOENT);
}

TEST_F(FileStoreTest, KeepsFreeSpaceOnItsFileSystem) {
  path_t mnt = dir / "mnt";
  bfs::create_directory(mnt);
  int status = -1;
  bool ran = ozn::testing::RunWithTmpfs(mnt, 1 << 20, [&] {
    auto fs = make_filesystem();
    // Only free space matters here, as the count and size limits are out of reach. Of 1024 KiB,
    // two files of 200 KiB leave at most 624 free, above the required 600; a third would leave
    // 424, so the oldest goes.
    FileStore store(Limits(mnt, 1000, 1 << 30, 600 << 10), *fs);
    for (int i = 0; i < 4; ++i) {
      std::string n = "f" + std::to_string(i);
      WriteFile(mnt / n, std::string(200 << 10, 'x'));
      store.Store(n);
      EXPECT_GE(fs->Space(mnt).available, 600u << 10) << n;
    }
    EXPECT_EQ(Listing(mnt), (std::set<std::string>{"f2", "f3"}));

    // Unlisted files eat the space: nothing listed to remove.
    bfs::create_directory(mnt / "other");
    // A rename within the mount frees nothing. With "g" added, about 700 KiB are in use and at
    // most 324 KiB remain free.
    for (const char* n : {"f2", "f3"}) bfs::rename(mnt / n, mnt / "other" / n);
    WriteFile(mnt / "other" / "g", std::string(300 << 10, 'x'));
    // Built before its directory exists, so its list is empty. The directory is created afterwards
    // because a failed space query would count as a met limit and hide the shortage.
    FileStore empty(Limits(mnt / "other" / "sub", 1000, 1 << 30, 600 << 10), *fs);
    bfs::create_directory(mnt / "other" / "sub");
    LogCapture log(OZN_DEBUG);
    // The trim starts but has no entry to remove, so it must end by itself with the limit still
    // unmet.
    empty.Trim();
    std::string out = log.Stop();
    EXPECT_NE(out.find("Trim - processing"), std::string::npos) << out;
    EXPECT_EQ(out.find("trying to remove"), std::string::npos);
    EXPECT_FALSE(empty.CheckLimits());
  }, &status);
  if (!ran) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace ozn::filesystem
