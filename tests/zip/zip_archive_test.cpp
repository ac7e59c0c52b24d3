// The zip member reader and the paths that run through an archive, on archives written here.
#include "common/zip_archive.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/fileio.h"
#include "common/folder_identity.h"
#include "common/paths.h"
#include "common/wide_paths.h"

namespace palomir {
namespace {

namespace fs = std::filesystem;

// A minimal zip writer: each member stored or deflated, folders as entries ending in '/'.
class ZipWriter {
 public:
  void Add(const std::string& name, const std::string& data, bool deflated,
           std::uint32_t crcOverride = 0) {
    std::string packed = data;
    if (deflated) {
      z_stream z{};
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      packed.resize(deflateBound(&z, static_cast<uLong>(data.size())));
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(packed.data());
      z.avail_out = static_cast<uInt>(packed.size());
      ::deflate(&z, Z_FINISH);
      packed.resize(z.total_out);
      deflateEnd(&z);
    }
    const auto crc =
        crcOverride
            ? crcOverride
            : static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                               static_cast<uInt>(data.size())));
    const auto offset = static_cast<std::uint32_t>(out_.size());
    const std::uint16_t method = deflated ? 8 : 0;
    Put32(local_, 0x04034b50);
    Header(local_, method, crc, packed.size(), data.size(), name);
    out_ += local_ + name + packed;
    local_.clear();
    Put32(central_, 0x02014b50);
    Put16(central_, 20);  // made by: MS-DOS attributes
    Header(central_, method, crc, packed.size(), data.size(), name);
    Put16(central_, 0);  // comment
    Put16(central_, 0);  // disk
    Put16(central_, 0);  // internal attributes
    Put32(central_, 0);  // external attributes
    Put32(central_, offset);
    central_ += name;
    ++count_;
  }
  std::string Finish() const {
    std::string end;
    Put32(end, 0x06054b50);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, count_);
    Put16(end, count_);
    Put32(end, static_cast<std::uint32_t>(central_.size()));
    Put32(end, static_cast<std::uint32_t>(out_.size()));
    Put16(end, 0);
    return out_ + central_ + end;
  }

 private:
  static void Put16(std::string& s, std::uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
  }
  static void Put32(std::string& s, std::uint32_t v) {
    Put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
    Put16(s, static_cast<std::uint16_t>(v >> 16));
  }
  static void Header(std::string& s, std::uint16_t method, std::uint32_t crc, std::size_t packed,
                     std::size_t size, const std::string& name) {
    Put16(s, 20);  // version needed
    Put16(s, 0);   // flags
    Put16(s, method);
    Put16(s, 0);     // time
    Put16(s, 0x21);  // date
    Put32(s, crc);
    Put32(s, static_cast<std::uint32_t>(packed));
    Put32(s, static_cast<std::uint32_t>(size));
    Put16(s, static_cast<std::uint16_t>(name.size()));
    Put16(s, 0);  // extra
  }

  std::string out_, local_, central_;
  std::uint16_t count_ = 0;
};

std::string Noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  // Runs of repeated bytes among random ones, so deflate has something to do.
  for (std::size_t i = 0; i < n; ++i)
    s[i] = (i / 64) % 3 == 0 ? static_cast<char>(i / 192) : static_cast<char>(gen() & 0xFF);
  return s;
}

class ZipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("palomir-zip-unit-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = Utf8FromPath(dir_ / name);
    std::ofstream(PathFromUtf8(path), std::ios::binary) << bytes;
    return path;
  }
  fs::path dir_;
};

TEST_F(ZipTest, MembersReadAtAnyOffsetInAnyOrderStoredAndDeflated) {
  const std::string data = Noise(3u << 20, 7);  // several of the inflater's input blocks
  ZipWriter w;
  w.Add("s/stored", data, false);
  w.Add("s/deflated", data, true);
  const std::string zip = Write("a.zip", w.Finish());
  for (const char* name : {"stored", "deflated"}) {
    SCOPED_TRACE(name);
    InFile in(JoinPath(zip, std::string("s/") + name));
    ASSERT_EQ(in.Size(), data.size());
    EXPECT_EQ(in.fd(), -1);  // a member is no file's whole
    // Forward, then back to the middle and to the start: the inflation starts again.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> reads = {
        {0, 1000}, {5000, 70000}, {(2u << 20) + 3, 500000}, {1u << 20, 10},
        {0, 1},    {1, 4096},     {data.size() - 17, 17}};
    for (const auto& [offset, n] : reads) {
      std::string got(n, '\0');
      in.ReadAt(offset, got.data(), n);
      EXPECT_EQ(got, data.substr(offset, n)) << offset;
    }
    std::string tail(100, '\0');
    EXPECT_THROW(in.ReadAt(data.size() - 50, tail.data(), 100), FileError);
    // Sequential reads from a position, and the range copy into a file of its own.
    in.SeekTo(123);
    std::string seq(1000, '\0');
    in.ReadExact(seq.data(), seq.size());
    EXPECT_EQ(seq, data.substr(123, 1000));
    const std::string copyPath = Utf8FromPath(dir_ / (std::string("copy-") + name));
    {
      OutFile out(copyPath, OutFile::Mode::Replace);
      out.Close();
    }
    std::FILE* f = std::fopen(copyPath.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    in.CopyTo(777, {fileno(f), &copyPath, 0}, 2u << 20);
    std::fclose(f);
    InFile copied(copyPath);
    EXPECT_EQ(copied.ReadAll(8u << 20), data.substr(777, 2u << 20));
  }
}

// Copies the whole of a member into a new file, its bytes from destOffset on.
std::string CopyMember(InFile& in, const std::string& copyPath, std::uint64_t destOffset) {
  {
    OutFile out(copyPath, OutFile::Mode::Replace);
    out.Close();
  }
  std::FILE* f = std::fopen(copyPath.c_str(), "r+b");
  if (!f) throw std::runtime_error("cannot open " + copyPath);
  try {
    in.CopyTo(0, {fileno(f), &copyPath, destOffset}, in.Size());
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
  return InFile(copyPath).ReadAll(64u << 20).substr(static_cast<std::size_t>(destOffset));
}

// Where a stored member's bytes start within a page of the zip file, against where they go in
// the destination, picks how they are copied: every pairing gives the same bytes.
TEST_F(ZipTest, AStoredMemberCopiesAtAnyPlaceInAPageToAnyDestinationOffset) {
  // Over several of the copy's buffers, and ending within a page.
  const std::string data = Noise((3u << 20) + 1234, 11);
  constexpr std::uint64_t kDataAfterPad = 70;  // two local headers, names "pad" and "s/2dseq"
  for (const std::uint64_t inPage : {0u, 1u, 342u, 2048u, 4095u}) {
    ZipWriter w;
    w.Add("pad", std::string((inPage + 4096 - kDataAfterPad) % 4096, 'p'), false);
    w.Add("s/2dseq", data, false);
    const std::string zip = Write("o.zip", w.Finish());
    for (const std::uint64_t destOffset : {0u, 352u, 65536u}) {
      SCOPED_TRACE(std::to_string(inPage) + " to " + std::to_string(destOffset));
      InFile in(JoinPath(zip, "s/2dseq"));
      EXPECT_TRUE(CopyMember(in, Utf8FromPath(dir_ / "copy"), destOffset) == data);
    }
    fs::remove(PathFromUtf8(zip));
  }
}

// An archive cut short after its member was opened (checked whole then) fails the copy with
// the message of a file that ends early, wherever the cut falls: within the first buffer, in
// the middle of a page past it, one byte short of the member's end.
TEST_F(ZipTest, AnArchiveCutShortUnderAnOpenMemberFailsItsCopy) {
  const std::string data = Noise((3u << 20) + 99, 5);
  ZipWriter w;
  w.Add("s/2dseq", data, false);
  const std::string bytes = w.Finish();
  constexpr std::uint64_t kDataOffset = 37;  // the local header and "s/2dseq"
  for (const std::uint64_t keep :
       {std::uint64_t{1000}, std::uint64_t{(2u << 20) + 2000}, std::uint64_t{data.size() - 1}}) {
    SCOPED_TRACE(keep);
    const std::string zip = Write("t.zip", bytes);
    const std::string member = JoinPath(zip, "s/2dseq");
    InFile in(member);
    fs::resize_file(PathFromUtf8(zip), kDataOffset + keep);
    try {
      CopyMember(in, Utf8FromPath(dir_ / "copy"), 352);
      ADD_FAILURE() << "a member cut short was copied";
    } catch (const FileError& e) {
      EXPECT_EQ(e.path(), member);
      EXPECT_NE(std::string(e.what()).find("ends before the expected data"), std::string::npos)
          << e.what();
    }
    in.Close();
    fs::remove(PathFromUtf8(zip));
  }
}

TEST_F(ZipTest, ReadAllChecksTheSumAndTheMemberSize) {
  ZipWriter w;
  w.Add("good", "##TITLE=x\n", true);
  w.Add("badsum", "##TITLE=y\n", false, 12345);
  const std::string zip = Write("b.zip", w.Finish());
  EXPECT_EQ(InFile(JoinPath(zip, "good")).ReadAll(1u << 20), "##TITLE=x\n");
  InFile bad(JoinPath(zip, "badsum"));
  try {
    bad.ReadAll(1u << 20);
    FAIL() << "a wrong check sum was read";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("check sum"), std::string::npos) << e.what();
  }
  EXPECT_THROW(InFile(JoinPath(zip, "good")).ReadAll(4), FileError);  // over the caller's bound
}

TEST_F(ZipTest, AnArchiveIsAFolderAndItsOnlyTopFolderMayBeLeftOut) {
  ZipWriter w;
  w.Add("study/", "", false);
  w.Add("study/10/acqp", "a", false);
  w.Add("study/2/acqp", "b", true);
  w.Add("study/.hidden", "c", false);
  w.Add("study/subject", "d", false);
  const std::string zip = Write("Study.PvDatasets", w.Finish());
  EXPECT_TRUE(FolderExists(zip));
  EXPECT_FALSE(FileExists(zip));
  EXPECT_TRUE(FolderExists(JoinPath(zip, "study")));
  EXPECT_TRUE(FolderExists(JoinPath(zip, "2")));  // inside the only top folder
  EXPECT_TRUE(FileExists(JoinPath(zip, "study/2/acqp")));
  EXPECT_TRUE(FileExists(JoinPath(zip, "10/acqp")));
  EXPECT_FALSE(FileExists(JoinPath(zip, "study/3/acqp")));
  EXPECT_FALSE(FolderExists(JoinPath(zip, "study/subject")));
  const auto entries = ListEntries(JoinPath(zip, "study"));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.isFolder ? "/" : ""));
  EXPECT_EQ(names, (std::vector<std::string>{"2/", "10/", "subject"}));
  EXPECT_EQ(ListSubfolders(zip), std::vector<std::string>{"study"});
  // One folder has one identity however it is named; two folders have two.
  EXPECT_EQ(FolderIdentity(JoinPath(zip, "study/2")), FolderIdentity(JoinPath(zip, "2/")));
  EXPECT_NE(FolderIdentity(JoinPath(zip, "study/2")), FolderIdentity(JoinPath(zip, "10")));
  EXPECT_FALSE(FolderIdentity(JoinPath(zip, "study/subject")));
  unsigned mode = 0;
  std::int64_t size = 0;
  ASSERT_TRUE(LookUpFile(JoinPath(zip, "study/subject"), mode, size));
  EXPECT_EQ(size, 1);
  EXPECT_THROW(InFile(JoinPath(zip, "study/2")), FileError);  // a folder
  // A folder that is only named like an archive is a folder.
  fs::create_directories(dir_ / "plain.zip" / "x");
  EXPECT_EQ(ListSubfolders(Utf8FromPath(dir_ / "plain.zip")), std::vector<std::string>{"x"});
}

TEST_F(ZipTest, NotAnArchiveOrCutShortIsRefused) {
  ZipWriter w;
  w.Add("a", Noise(5000, 3), true);
  const std::string whole = w.Finish();
  for (const std::string& bytes : {std::string("not a zip at all"), whole.substr(0, 3000),
                                   whole.substr(0, whole.size() - 10)}) {
    const std::string zip = Write("c.zip", bytes);
    EXPECT_THROW(FolderExists(zip), FileError) << bytes.size();
    fs::remove(PathFromUtf8(zip));
  }
}

}  // namespace
}  // namespace palomir
