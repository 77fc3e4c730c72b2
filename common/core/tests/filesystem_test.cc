// The file-system layer on real files under a per-test directory; moves
// across file systems use a tmpfs mounted in a child process.
#include "common/core/filesystem.h"

#include <sys/stat.h>

#include <set>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "common/core/tests/filesystem_test_util.h"

namespace ozn::filesystem {
namespace {

namespace bfs = boost::filesystem;
using ozn::testing::ReadFile;
using ozn::testing::TempDir;
using ozn::testing::WriteFile;

// The view points into the string and copies nothing, so the string must outlive it. A temporary,
// as in Write(View("abc")), lives until the end of the full expression and so covers the call.
cbyte_array_view View(const std::string& s) {
  return cbyte_array_view(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Returns the message of a runtime_error and lets other exception types pass on to the test
// framework. The marker text makes a missing exception show up as a plain string mismatch.
std::string ThrownText(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<nothing thrown>";
}

class FileSystemTest : public ::testing::Test {
 protected:
  TempDir tmp_{"ozn-files"};
  const bfs::path dir{tmp_.path().string()};
  std::unique_ptr<FileSystem> fs = make_filesystem();
};

TEST_F(FileSystemTest, ExistenceTests) {
  WriteFile(dir / "file", "x");
  bfs::create_directory(dir / "sub");
  // The tests follow symlinks, so a link without a target counts as absent, with no error
  // reported.
  bfs::create_symlink(dir / "nowhere", dir / "dangling");
  struct Case {
    std::string name;
    bool exists, file, directory;
    // A missing name is a plain "no", but a path that leads through a regular file, such as
    // "file/below", is an error.
    int error;  // of all three tests
  } cases[] = {
      {"file", true, true, false, 0},
      {"sub", true, false, true, 0},
      {"missing", false, false, false, 0},
      {"dangling", false, false, false, 0},
      {"file/below", false, false, false, ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    path_t p = dir / c.name;
    error_code ec;
    EXPECT_EQ(fs->Exists(p, ec), c.exists);
    EXPECT_EQ(ec.value(), c.error);
    // Cleared between calls, so that the code checked next can come only from the next call.
    ec.clear();
    EXPECT_EQ(fs->FileExists(p, ec), c.file);
    EXPECT_EQ(ec.value(), c.error);
    ec.clear();
    EXPECT_EQ(fs->DirectoryExists(p, ec), c.directory);
    EXPECT_EQ(ec.value(), c.error);
    if (c.error == 0) {
      EXPECT_EQ(fs->Exists(p), c.exists);
    } else {
      // The overload without an error code turns the same ENOTDIR into an exception that names the
      // function, the path and the error.
      EXPECT_EQ(ThrownText([&] { fs->Exists(p); }),
                "ozn::filesystem::FileSystem::Exists(const path_t&) (" + p.string() +
                    ") failed with system error 20-Not a directory");
    }
  }
}

TEST_F(FileSystemTest, ExceptionTexts) {
  EXPECT_EQ(ThrownText([] {
              throw_error(error_code(13, boost::system::system_category()),
                          "ozn::filesystem::FileSystem::Remove(const path_t&)", "/a/b");
            }),
            "ozn::filesystem::FileSystem::Remove(const path_t&) (/a/b) failed with system error "
            "13-Permission denied");
  // A code that holds no error makes this call return; an exception here would fail the test.
  throw_error(error_code(), "never thrown");

  path_t missing = dir / "missing";
  EXPECT_EQ(ThrownText([&] { fs->FileSize(missing); }),
            "ozn::filesystem::FileSystem::FileSize(const path_t&) (" + missing.string() +
                ") failed with system error 2-No such file or directory");
  // Calls with two paths list both, separated by a comma.
  EXPECT_EQ(ThrownText([&] { fs->Rename(missing, dir / "to"); }),
            "ozn::filesystem::FileSystem::Rename(const path_t&, const path_t&) (" +
                missing.string() + ", " + (dir / "to").string() +
                ") failed with system error 2-No such file or directory");
  // Getting the object neither opens nor checks the file, so a missing path is no error yet. The
  // two failures below come from the object's own state and use the generic category.
  auto file = fs->GetFile(missing);
  EXPECT_EQ(ThrownText([&] { file->Write(View("x")); }),
            "ozn::filesystem::File::Write(ozn::cbyte_array_view) failed with generic error "
            "9-Bad file descriptor");
  EXPECT_EQ(ThrownText([&] { file->Open(std::ios_base::in); }),
            "ozn::filesystem::File::Open(std::ios_base::openmode) failed with generic error "
            "25-Inappropriate ioctl for device");
}

TEST_F(FileSystemTest, OpenModes) {
  using std::ios_base;
  // Plain out keeps the old content and appends, unlike a standard ofstream, which would truncate.
  // An explicit app is refused all the same, as is any mode here that includes in.
  struct Case {
    ios_base::openmode mode;
    int error;
    std::string content_after;  // of a file holding "old" before
  } cases[] = {
      {ios_base::out, 0, "oldnew"},
      {ios_base::out | ios_base::binary, 0, "oldnew"},
      {ios_base::out | ios_base::trunc, 0, "new"},
      {File::OPENMODE_OUT_BINARY_TRUNCATE, 0, "new"},
      {ios_base::out | ios_base::app, 25, "old"},
      {ios_base::in, 25, "old"},
      {ios_base::in | ios_base::out, 25, "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.mode));
    path_t p = dir / "f";
    // Rewritten for each case, because the earlier modes change the content.
    WriteFile(p, "old");
    auto f = fs->GetFile(p);
    error_code ec;
    f->Open(c.mode, ec);
    EXPECT_EQ(ec.value(), c.error);
    if (c.error != 0) {
      // The refusal is the class's own decision and not a failed system call, so the code is in
      // the generic category.
      EXPECT_EQ(&ec.category(), &boost::system::generic_category());
      EXPECT_FALSE(f->IsOpen());
      EXPECT_FALSE(f->IsGood());
    } else {
      EXPECT_TRUE(f->IsOpen());
      EXPECT_TRUE(f->IsGood());
      EXPECT_EQ(f->Write(View("new"), ec), 3u);
      // Closing comes before the content check below, since written bytes may still sit in the
      // stream's buffer.
      f->Close(ec);
      EXPECT_FALSE(ec);
      EXPECT_FALSE(f->IsOpen());
    }
    EXPECT_EQ(ReadFile(p), c.content_after);
  }
}

TEST_F(FileSystemTest, WriteWithoutAnOpenStreamReportsTheLastError) {
  auto never = fs->GetFile(dir / "f");
  error_code ec;
  EXPECT_EQ(never->Write(View("abc"), ec), 0u);
  EXPECT_EQ(ec.value(), EBADF);
  never->Flush(ec);  // nothing to flush: no new error
  never->Close(ec);
  // The code is still the one from the write: it was not cleared before the flush and the close,
  // and neither replaced it.
  EXPECT_EQ(ec.value(), EBADF);

  auto failed = fs->GetFile(dir / "no-such-dir" / "f");
  ec.clear();
  failed->Open(File::OPENMODE_OUT_BINARY_TRUNCATE, ec);
  EXPECT_EQ(ec.value(), ENOENT);
  ec.clear();
  EXPECT_EQ(failed->Write(View("abc"), ec), 0u);
  // A write after a failed open repeats the reason of that open, ENOENT here, and not the EBADF of
  // a file that was never opened.
  EXPECT_EQ(ec.value(), ENOENT);

  // A new open clears the last error.
  bfs::create_directory(dir / "no-such-dir");
  ec.clear();
  // The same object can be opened again after a failure, once the directory exists.
  failed->Open(File::OPENMODE_OUT_BINARY_TRUNCATE, ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(failed->IsGood());
  EXPECT_EQ(failed->Write(View("abc"), ec), 3u);
  EXPECT_FALSE(ec);
}

// /dev/full fails every write that reaches it with ENOSPC.
TEST_F(FileSystemTest, FailedWritesTurnTheFileBad) {
  auto f = fs->GetFile("/dev/full");
  error_code ec;
  f->Open(std::ios_base::out, ec);
  ASSERT_FALSE(ec);
  // One MiB is more than the stream buffers, so part of it reaches the device during Write and the
  // error shows at once.
  std::string big(1 << 20, 'x');
  uint64_t n = f->Write(View(big), ec);
  EXPECT_LT(n, big.size());
  EXPECT_EQ(ec.value(), ENOSPC);
  // Open and good are separate states: after a failed write the stream is still open but no longer
  // usable.
  EXPECT_TRUE(f->IsOpen());
  EXPECT_FALSE(f->IsGood());

  // A small write sits in the buffer; the flush brings the failure.
  auto g = fs->GetFile("/dev/full");
  ec.clear();
  g->Open(std::ios_base::out, ec);
  // The returned 3 counts bytes accepted into the buffer, so it does not prove that they reached
  // the device.
  EXPECT_EQ(g->Write(View("abc"), ec), 3u);
  EXPECT_FALSE(ec);
  g->Flush(ec);
  EXPECT_EQ(ec.value(), ENOSPC);
  EXPECT_FALSE(g->IsGood());
}

TEST_F(FileSystemTest, PathOperations) {
  error_code ec;
  WriteFile(dir / "a", "12345");
  EXPECT_EQ(fs->FileSize(dir / "a"), 5u);
  bfs::last_write_time(dir / "a", 1700000000);
  EXPECT_EQ(fs->LastWriteTime(dir / "a"), 1700000000);

  fs->CopyFile(dir / "a", dir / "b");
  EXPECT_EQ(ReadFile(dir / "b"), "12345");
  WriteFile(dir / "b", "keep");
  // Copying refuses an existing target and leaves it untouched, whereas the rename below replaces
  // it.
  fs->CopyFile(dir / "a", dir / "b", ec);
  EXPECT_EQ(ec.value(), EEXIST);
  EXPECT_EQ(ReadFile(dir / "b"), "keep");

  ec.clear();
  fs->Rename(dir / "a", dir / "b", ec);  // replaces the target
  EXPECT_FALSE(ec);
  EXPECT_EQ(ReadFile(dir / "b"), "12345");
  EXPECT_FALSE(bfs::exists(dir / "a"));

  fs->Remove(dir / "a");  // already gone: no error
  fs->Remove(dir / "b");
  EXPECT_FALSE(bfs::exists(dir / "b"));

  fs->CreateDirectories(dir / "x" / "y" / "z");
  // The second call finds the whole path in place and must not report an error.
  fs->CreateDirectories(dir / "x" / "y" / "z");
  EXPECT_TRUE(bfs::is_directory(dir / "x" / "y" / "z"));
  WriteFile(dir / "x" / "y" / "f", "");
  // Counts each removed entry: x, y, z and the file f make 4. A second call on the missing tree
  // returns 0 and does not throw.
  EXPECT_EQ(fs->RemoveAll(dir / "x"), 4u);
  EXPECT_EQ(fs->RemoveAll(dir / "x"), 0u);

  WriteFile(dir / "f", "");
  // A regular file stands where a directory is needed. Just some error is expected, without fixing
  // its number.
  fs->CreateDirectories(dir / "f" / "sub", ec);
  EXPECT_TRUE(ec);

  space_info s = fs->Space(dir);
  EXPECT_GT(s.capacity, 0u);
  // Free may include blocks reserved for the superuser, so it can exceed what is available to
  // others.
  EXPECT_GE(s.free, s.available);
  ec.clear();
  fs->Space(dir / "missing", ec);
  EXPECT_EQ(ec.value(), ENOENT);
}

TEST_F(FileSystemTest, MoveWithinOneFileSystemRenames) {
  WriteFile(dir / "a", "data");
  fs->MoveFile(dir / "a", dir / "b");
  EXPECT_EQ(ReadFile(dir / "b"), "data");
  EXPECT_FALSE(bfs::exists(dir / "a"));
  error_code ec;
  // "a" was renamed away above, so this second move finds no source.
  fs->MoveFile(dir / "a", dir / "c", ec);
  EXPECT_EQ(ec.value(), ENOENT);
}

TEST_F(FileSystemTest, MoveAcrossFileSystemsCopiesAndRemoves) {
  bfs::create_directory(dir / "mnt");
  WriteFile(dir / "a", "data");
  WriteFile(dir / "b", "second");
  // Twice the size of the 128 KiB mount, so that copying it must run out of space.
  WriteFile(dir / "big", std::string(256 * 1024, 'b'));
  int status = -1;
  bool ran = ozn::testing::RunWithTmpfs(dir / "mnt", 128 * 1024, [&] {
    auto fs = make_filesystem();
    path_t mnt = dir / "mnt";
    // A rename cannot cross file systems, so the move has to copy the file and then remove the
    // source.
    fs->MoveFile(dir / "a", mnt / "a");
    EXPECT_EQ(ReadFile(mnt / "a"), "data");
    EXPECT_FALSE(bfs::exists(dir / "a"));

    // Onto an existing target: the copy's error; both files stay.
    WriteFile(mnt / "b", "theirs");
    error_code ec;
    fs->MoveFile(dir / "b", mnt / "b", ec);
    EXPECT_EQ(ec.value(), EEXIST);
    EXPECT_EQ(ReadFile(dir / "b"), "second");
    EXPECT_EQ(ReadFile(mnt / "b"), "theirs");

    // A missing source must not cost the existing target.
    ec.clear();
    fs->MoveFile(dir / "missing", mnt / "b", ec);
    EXPECT_EQ(ec.value(), ENOENT);
    EXPECT_EQ(ReadFile(mnt / "b"), "theirs");

    // The copy runs out of space: no partial target, the source stays.
    ec.clear();
    fs->MoveFile(dir / "big", mnt / "big", ec);
    EXPECT_EQ(ec.value(), ENOSPC);
    // The failed copy takes its own partial file away, while the "b" that was there before
    // survived both earlier failures. Cleaning up must tell these two cases apart.
    EXPECT_FALSE(bfs::exists(mnt / "big"));
    EXPECT_EQ(bfs::file_size(dir / "big"), 256u * 1024);
  }, &status);
  if (!ran) GTEST_SKIP() << "no private mount namespace with a tmpfs here";
  EXPECT_EQ(status, 0);
}

TEST_F(FileSystemTest, DirectoryEntries) {
  for (const char* n : {"one", "two", "three"}) WriteFile(dir / n, n);
  bfs::create_directory(dir / "sub");
  auto d = fs->GetDirectory(dir);
  for (int pass = 0; pass < 2; ++pass) {  // every begin() is a new pass
    std::set<std::string> names;
    for (const directory_entry& e : d->Entries()) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"one", "two", "three", "sub"}));
  }

  // Copies of an iterator share one position.
  auto it = d->Entries().begin();
  auto copy = it;
  ++copy;
  EXPECT_TRUE(it == copy);
  for (int i = 0; i < 3; ++i) ++it;
  EXPECT_TRUE(it == d->Entries().end());
  EXPECT_TRUE(copy == d->Entries().end());

  auto empty_dir = fs->GetDirectory(dir / "sub");
  EXPECT_TRUE(empty_dir->Entries().begin() == empty_dir->Entries().end());

  auto missing = fs->GetDirectory(dir / "missing");  // reads nothing yet
  // The directory is first read when begin() is called, so the error appears there and not in
  // GetDirectory.
  EXPECT_THROW(missing->Entries().begin(), bfs::filesystem_error);
}

TEST(FormatFsTimeTest, RendersUtc) {
  EXPECT_EQ(format_fs_time(0), "1970-01-01T00:00:00");
  EXPECT_EQ(format_fs_time(1700000000), "2023-11-14T22:13:20");
  // Times before the epoch are valid and count backwards from it.
  EXPECT_EQ(format_fs_time(-1), "1969-12-31T23:59:59");
  // The year would be about 292 billion, too large for the int that holds it in struct tm, so a
  // marker is returned instead of a date.
  EXPECT_EQ(format_fs_time(INT64_MAX), "<INVALID>");
}

}  // namespace
}  // namespace ozn::filesystem
