// File-system layer: paths, output files and directory listings behind
// abstract classes, so that their users can be given another implementation.
//
// Every operation comes in two forms: one reports failures in a
// boost::system::error_code (set only on failure; pass a cleared one) and
// never throws for a file-system error; the other, of the same name without
// that argument, throws std::runtime_error. Implementations override only the
// error-code forms.
#pragma once

#include <cstdint>
#include <ios>
#include <memory>
#include <string>

#include <boost/filesystem/directory.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/system/error_code.hpp>

#include "common/core/array_view.h"

namespace ozn::filesystem {

using path_t = boost::filesystem::path;
using space_info = boost::filesystem::space_info;
using directory_entry = boost::filesystem::directory_entry;
using error_code = boost::system::error_code;

// FileSystem needs only the names of these two, for its return types; code that destroys a
// returned unique_ptr needs the full class below.
class File;
class Directory;

// The error-code forms are pure virtual, the throwing forms are not. Since both share one name, a
// class that overrides the first hides the second, so a derived class has to bring the inherited
// form back with a using declaration, as FileSystemImpl and FileImpl do.
class FileSystem {
 public:
  virtual space_info Space(const path_t& p);
  virtual space_info Space(const path_t& p, error_code& ec) = 0;
  virtual bool Exists(const path_t& p);
  virtual bool Exists(const path_t& p, error_code& ec) = 0;
  virtual bool FileExists(const path_t& p);
  virtual bool FileExists(const path_t& p, error_code& ec) = 0;
  virtual std::unique_ptr<File> GetFile(const path_t& p);
  virtual std::unique_ptr<File> GetFile(const path_t& p, error_code& ec) = 0;
  virtual uint64_t FileSize(const path_t& p);
  virtual uint64_t FileSize(const path_t& p, error_code& ec) = 0;
  virtual void CopyFile(const path_t& from, const path_t& to);
  virtual void CopyFile(const path_t& from, const path_t& to, error_code& ec) = 0;
  virtual void MoveFile(const path_t& from, const path_t& to);
  virtual void MoveFile(const path_t& from, const path_t& to, error_code& ec) = 0;
  virtual void Rename(const path_t& from, const path_t& to);
  virtual void Rename(const path_t& from, const path_t& to, error_code& ec) = 0;
  virtual void Remove(const path_t& p);
  virtual void Remove(const path_t& p, error_code& ec) = 0;
  virtual uint64_t RemoveAll(const path_t& p);
  virtual uint64_t RemoveAll(const path_t& p, error_code& ec) = 0;
  virtual std::unique_ptr<Directory> GetDirectory(const path_t& p);
  virtual std::unique_ptr<Directory> GetDirectory(const path_t& p, error_code& ec) = 0;
  virtual bool DirectoryExists(const path_t& p);
  virtual bool DirectoryExists(const path_t& p, error_code& ec) = 0;
  virtual void CreateDirectories(const path_t& p);
  virtual void CreateDirectories(const path_t& p, error_code& ec) = 0;
  // Seconds since the epoch.
  virtual int64_t LastWriteTime(const path_t& p);
  virtual int64_t LastWriteTime(const path_t& p, error_code& ec) = 0;
  // Virtual because make_filesystem hands out implementations as unique_ptr<FileSystem>, which
  // deletes them through this base.
  virtual ~FileSystem();
};

// One output file.
class File {
 public:
  // The truncate flag has to be spelled out: a standard file stream opened with output alone
  // empties the file, whereas Open with output alone appends.
  static constexpr std::ios_base::openmode OPENMODE_OUT_BINARY_TRUNCATE =
      std::ios_base::out | std::ios_base::binary | std::ios_base::trunc;

  // Output alone appends; only an explicit truncate empties the file.
  virtual void Open(std::ios_base::openmode mode);
  virtual void Open(std::ios_base::openmode mode, error_code& ec) = 0;
  virtual void Close();
  virtual void Close(error_code& ec) = 0;
  virtual uint64_t Write(cbyte_array_view bytes);
  virtual uint64_t Write(cbyte_array_view bytes, error_code& ec) = 0;
  virtual void Flush();
  virtual void Flush(error_code& ec) = 0;
  virtual bool IsOpen() const = 0;
  virtual bool IsGood() const = 0;
  virtual ~File();
};

// Single-pass range over the entries of one directory; copies of an
// iterator share one position.
class DirectoryPathRange {
 public:
  // The position behind an iterator. The iterator class is a plain value that can be copied and
  // returned, and this class carries the virtual calls, so each kind of range supplies its own
  // subclass.
  class IteratorImpl {
   public:
    // Called from the iterator's operator== only with two distinct, non-null positions. The
    // argument arrives as the base type, so an override has to get back to its own type, and only
    // iterators of the same kind of range should be compared.
    virtual bool equal(const IteratorImpl& other) const = 0;
    virtual void increment() = 0;
    // Returns a reference because operator-> takes its address: the entry has to live inside the
    // position, not in a temporary.
    virtual const directory_entry& dereference() const = 0;
    virtual ~IteratorImpl();
  };

  // Only == is declared; the != that a range-based for loop needs is derived from it by the C++20
  // rewriting rules.
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = directory_entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const directory_entry*;
    using reference = const directory_entry&;

    // Leaves impl_ null. Such an iterator may be compared or assigned to, but not dereferenced or
    // incremented, since those operators do not test the pointer.
    iterator() = default;
    explicit iterator(std::shared_ptr<IteratorImpl> impl) : impl_(std::move(impl)) {}

    reference operator*() const { return impl_->dereference(); }
    pointer operator->() const { return &impl_->dereference(); }
    // Moves the shared position, so after `auto b = a; ++a;` both a and b stand on the next entry.
    iterator& operator++() {
      impl_->increment();
      return *this;
    }
    // Cheap cases come first: the same position, or two null ones, are equal without a virtual
    // call, and null against non-null is unequal. The null test must precede the last line, which
    // dereferences both pointers. An iterator that has run to its end still holds a position, so
    // it is equal() that recognizes the end.
    friend bool operator==(const iterator& a, const iterator& b) {
      if (a.impl_ == b.impl_) return true;
      if (!a.impl_ || !b.impl_) return false;
      return a.impl_->equal(*b.impl_);
    }

   private:
    std::shared_ptr<IteratorImpl> impl_;
  };

  virtual iterator begin() const = 0;
  virtual iterator end() const = 0;
  virtual ~DirectoryPathRange();
};

class Directory {
 public:
  // The result is a reference to a range that lives in the directory object, so the Directory has
  // to be kept in a variable for the length of a loop. Looping directly over
  // `fs.GetDirectory(p)->Entries()` would destroy it before the first step under the C++20
  // lifetime rules.
  virtual DirectoryPathRange& Entries() = 0;
  virtual ~Directory();
};

// Each override below would hide the throwing overload of the same name. The using declarations
// keep a call such as `impl.Exists(p)` compiling on this type and not just through FileSystem.
class FileSystemImpl : public FileSystem {
 public:
  using FileSystem::CopyFile;
  using FileSystem::CreateDirectories;
  using FileSystem::DirectoryExists;
  using FileSystem::Exists;
  using FileSystem::FileExists;
  using FileSystem::FileSize;
  using FileSystem::GetDirectory;
  using FileSystem::GetFile;
  using FileSystem::LastWriteTime;
  using FileSystem::MoveFile;
  using FileSystem::Remove;
  using FileSystem::RemoveAll;
  using FileSystem::Rename;
  using FileSystem::Space;

  space_info Space(const path_t& p, error_code& ec) override;
  bool Exists(const path_t& p, error_code& ec) override;
  bool FileExists(const path_t& p, error_code& ec) override;
  std::unique_ptr<File> GetFile(const path_t& p, error_code& ec) override;
  uint64_t FileSize(const path_t& p, error_code& ec) override;
  void CopyFile(const path_t& from, const path_t& to, error_code& ec) override;
  // A rename, or across file systems a copy followed by removing the source.
  void MoveFile(const path_t& from, const path_t& to, error_code& ec) override;
  void Rename(const path_t& from, const path_t& to, error_code& ec) override;
  void Remove(const path_t& p, error_code& ec) override;
  uint64_t RemoveAll(const path_t& p, error_code& ec) override;
  std::unique_ptr<Directory> GetDirectory(const path_t& p, error_code& ec) override;
  bool DirectoryExists(const path_t& p, error_code& ec) override;
  void CreateDirectories(const path_t& p, error_code& ec) override;
  int64_t LastWriteTime(const path_t& p, error_code& ec) override;
};

// A C stdio stream on one path.
class FileImpl : public File {
 public:
  FileImpl(FileSystem& fs, const path_t& path);
  ~FileImpl() override;

  // A copy would hold the same stdio stream, and closing it through one object would leave the
  // other with a dangling pointer. Declaring these also removes the implicit moves.
  FileImpl(const FileImpl&) = delete;
  FileImpl& operator=(const FileImpl&) = delete;

  using File::Close;
  using File::Flush;
  using File::Open;
  using File::Write;

  void Open(std::ios_base::openmode mode, error_code& ec) override;
  void Close(error_code& ec) override;
  uint64_t Write(cbyte_array_view bytes, error_code& ec) override;
  void Flush(error_code& ec) override;
  bool IsOpen() const override;
  bool IsGood() const override;

 private:
  // Held by reference and not owned. The attribute keeps compilers quiet where no method reads the
  // member.
  [[maybe_unused]] FileSystem& fs_;
  path_t path_;
  // Null from the start. A raw pointer closes nothing when it goes away, hence the user-declared
  // destructor.
  FILE* stream_ = nullptr;
  error_code last_error_;
};

class DirectoryImpl : public Directory {
 public:
  DirectoryImpl(FileSystem& fs, const path_t& path);

  // range_ refers back to the object that contains it, so the range in a copied directory would
  // still point at the original.
  DirectoryImpl(const DirectoryImpl&) = delete;
  DirectoryImpl& operator=(const DirectoryImpl&) = delete;

  DirectoryPathRange& Entries() override;

  // Being nested, it may read the private members of DirectoryImpl, which is how a range can reach
  // path_ through dir_.
  class PathRangeImpl : public DirectoryPathRange {
   public:
    class PathIteratorImpl : public IteratorImpl {
     public:
      explicit PathIteratorImpl(boost::filesystem::directory_iterator it) : it_(std::move(it)) {}
      bool equal(const IteratorImpl& other) const override;
      void increment() override;
      const directory_entry& dereference() const override;

     private:
      // A default-constructed Boost directory_iterator is the end position. Copies of one share
      // their state, which fits the single-pass rule of the range.
      boost::filesystem::directory_iterator it_;
    };

    explicit PathRangeImpl(DirectoryImpl& dir) : dir_(dir) {}
    // Opens the directory; throws boost::filesystem::filesystem_error.
    iterator begin() const override;
    iterator end() const override;

   private:
    // The directory that owns this range as a member, so the reference is valid as long as the
    // range itself.
    DirectoryImpl& dir_;
  };

 private:
  [[maybe_unused]] FileSystem& fs_;
  path_t path_;
  // One range per directory object; its iterators are made afresh by begin().
  PathRangeImpl range_;
};

std::unique_ptr<FileSystem> make_filesystem();

// UTC "%Y-%m-%dT%H:%M:%S", or "<INVALID>".
std::string format_fs_time(int64_t seconds);

// Throw std::runtime_error describing `ec` when it is set.
void throw_error(const error_code& ec, const char* function);
void throw_error(const error_code& ec, const char* function, const path_t& p);
void throw_error(const error_code& ec, const char* function, const path_t& p1, const path_t& p2);

}  // namespace ozn::filesystem
