/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
// regtool fed what lies in a user's folders: empty and random files, cut-short and lying headers, a directory
// or a FIFO in place of an image, images of the wrong dimension or content, broken transform files and fields,
// output names that cannot be written or name an input. Each run must end with its status and message, within a time
// bound, without a signal, and leave every file it was not meant to replace as it was.
#include "regtoolTestSupport.h"

#include "itkAffineTransform.h"
#include "itkBSplineTransform.h"
#include "itkImageFileWriter.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using regtool_test::ImageType;
using regtool_test::ProcessResult;
using regtool_test::ReadFile;
using regtool_test::SplitLines;
using regtool_test::TemporaryDirectory;
using regtool_test::WriteBytes;
using regtool_test::WriteTransforms;

namespace
{
// The bound is handed to every `RunProcess` call in the tests below. The table test and the
// accurate runs assert that it was not reached, so a regtool that blocks, for instance on opening
// a FIFO, is reported as a failure instead of hanging the suite.
constexpr double runBound = 60.0; // seconds; every row is a registration of 16^3 voxels at most

// These texts are compared with whole output lines, character by character, because none of them
// ends in '*'. Punctuation counts too: the space before "!." in `registerFailure` and the missing
// period in `unsupportedDimension` are part of the match, so a changed wording in regtool has to
// be repeated here.
const char * const readImagesFailure = "Could not read one of the input images.";
const char * const readFieldFailure = "Could not read the input field.";
const char * const readTransformFailure = "Could not read the input transform.";
const char * const castFailure = "Could not cast input transform to a usable transform for the factory.";
const char * const registerFailure = "Could not register images !.";
const char * const unsupportedDimension = "Unsupported dimension";

// Names the one stream in which a row's expected lines are searched. The other stream is not
// checked, only printed beside a missing line, so a message that moves from one stream to the
// other makes its row fail.
enum class Stream
{
  Output,
  Error
};

/** Cuts a file down to its first `length` bytes. */
void
CutFile(const std::string & path, off_t length)
{
  // A failed assertion in a helper ends only that helper: the test is marked as failed, but the
  // caller goes on with its next statement. `truncate` also lengthens a file when `length` exceeds
  // its size, so callers pass a length below the current one to get a cut.
  ASSERT_EQ(truncate(path.c_str(), length), 0) << path;
}

// Gives the size in bytes, or -1 if `stat` fails. `HalfPhantom` halves that value: -1 / 2 is 0 in
// integer division, and `CutFile` then fails its assertion on a path that does not exist, so a
// missing file does not pass unnoticed.
off_t
FileLength(const std::string & path)
{
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? status.st_size : -1;
}

std::string
RandomBytes(std::size_t count, unsigned int seed)
{
  // The C++ standard fixes the output sequence of `std::mt19937`, so one seed gives the same bytes
  // on every platform and a failing row can be repeated. The rows use different seeds, which gives
  // each format its own noise. Only the low 8 bits of each draw are kept.
  std::mt19937 generator(seed);
  std::string  bytes(count, '\0');
  for (auto & byte : bytes)
  {
    byte = static_cast<char>(generator() & 0xff);
  }
  return bytes;
}

/** A small image with structure (registrations on it finish in well under a second). */
ImageType::Pointer
SmallPhantom()
{
  // The phantom has 16 x 16 x 16 = 4096 voxels. At 4 bytes for a float voxel that makes 16384
  // bytes of voxel data, the number that `cutInHalf` expects in regtool's message. Changing the
  // size here means changing that text, the NaN positions in `PhantomWithNaN` and the extent in
  // `BSpline`.
  return regtool_test::MakePhantom(ImageType::SizeType{ { 16, 16, 16 } }, ImageType::SpacingType(1.0));
}

// Makes a cube of side^3 voxels that all hold `value`, with ITK's default spacing and origin. A
// side of 1 gives the single-voxel rows, and a side of 16 gives the image without any contrast.
ImageType::Pointer
FilledImage(unsigned int side, float value)
{
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType{ { side, side, side } });
  image->Allocate();
  image->FillBuffer(value);
  return image;
}

void
WriteCompressed(const ImageType * image, const std::string & path)
{
  // The third argument asks the writer for compression. A MetaImage needs it, as its name does not
  // tell whether the data is compressed, while a NIfTI file is compressed through the ending
  // ".nii.gz" alone.
  itk::WriteImage(image, path, true);
}

/** A NIfTI file written by ITK, with its header's size patched to claim more voxels than the file holds. */
void
WriteLyingNifti(const std::string & path, std::int16_t claimedSide)
{
  // A true file of 4^3 floats is written first, so that every header field except the sizes is
  // what a real writer produces. The checks under test then have only the claimed size to object
  // to.
  regtool_test::WriteImage(FilledImage(4, 1.0f), path);
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  for (unsigned int axis = 1; axis <= 3; ++axis)
  {
    // A NIfTI-1 header keeps its dimensions as 16-bit integers from byte 40: entry 0 is the number
    // of dimensions, entries 1 to 3 are the sizes. The loop therefore writes at bytes 42, 44 and
    // 46. With a side of 1000 the header claims 1000^3 x 4 = 4000000000 bytes, the number the rows
    // expect in the message.
    file.seekp(40 + 2 * axis);
    file.write(reinterpret_cast<const char *>(&claimedSide), sizeof claimedSide);
  }
  // The stream is closed before the cut so that its buffered bytes reach the file first. Flushed
  // after `CutFile`, they would be written to a file that had already been shortened.
  file.close();
  // In a single-file NIfTI the header takes 348 bytes and the extension flag 4, so the voxel data
  // starts at byte 352. Cutting there leaves a complete header and 0 bytes of voxels.
  CutFile(path, 352);
}

/** The same lie in a gzip-compressed NIfTI file: a header of float voxels, and no voxel data. */
void
WriteLyingCompressedNifti(const std::string & path, std::int16_t claimedSide)
{
  // The uncompressed file needs a name ending in ".nii", from which ITK picks the NIfTI writer. It
  // is removed as soon as its bytes are in memory, so the run's directory holds just the
  // compressed file.
  const std::string plain = path + ".plain.nii";
  WriteLyingNifti(plain, claimedSide);
  const std::string header = ReadFile(plain);
  unlink(plain.c_str());
  // The 352 bytes go through zlib as a complete gzip stream. Decompression itself succeeds, and
  // the lie shows only when the inflated length is compared with the header: 0 bytes of voxels
  // against the 4000000000 claimed.
  gzFile file = gzopen(path.c_str(), "wb");
  gzwrite(file, header.data(), static_cast<unsigned int>(header.size()));
  gzclose(file);
}

/** A gzip-compressed NIfTI file of side^3 unsigned bytes, all 0: tiny on disk, side^3 floats once read. */
void
WriteLargeCompressedNifti(const std::string & path, std::int16_t side)
{
  const std::string header = path + ".header.nii";
  // A one-voxel image is enough to obtain a valid header for unsigned bytes. Allocating the full
  // image here would cost the test process the memory that the row wants regtool to run out of.
  auto              image = itk::Image<unsigned char, 3>::New();
  image->SetRegions(itk::Image<unsigned char, 3>::SizeType{ { 1, 1, 1 } });
  image->Allocate();
  itk::WriteImage(image, header);
  // Keeps the header and the extension flag and drops the single voxel byte behind them. The zeros
  // written further down take its place.
  std::string bytes = ReadFile(header).substr(0, 352);
  for (unsigned int axis = 1; axis <= 3; ++axis)
  {
    std::memcpy(&bytes[40 + 2 * axis], &side, sizeof side);
  }
  unlink(header.c_str());
  // The digit selects zlib's fastest level. Zeros shrink to very little even then, and the row
  // needs a large inflated size, not the best compression.
  gzFile file = gzopen(path.c_str(), "wb1");
  gzwrite(file, bytes.data(), static_cast<unsigned int>(bytes.size()));
  const std::string zeros(1 << 20, '\0');
  // The zeros are written in blocks of 1 MiB so that the whole volume is never held in memory. For
  // a side of 560 there are 175616000 bytes: 167 full blocks and a last one of 503808 bytes, which
  // `std::min` cuts to what is left. The product is taken in 64 bits, since a side^3 can exceed an
  // int.
  for (std::uint64_t left = std::uint64_t(side) * side * side; left > 0;)
  {
    const auto count = static_cast<unsigned int>(std::min<std::uint64_t>(left, zeros.size()));
    gzwrite(file, zeros.data(), count);
    left -= count;
  }
  gzclose(file);
}

/** One hostile input: the files it makes in the run's directory, the command line after regtool, and what the
 * run must give. `replaced` are the files the run may write over; every other file is to stay as it was. */
struct HostileCase
{
  // The name becomes the last part of the GoogleTest test name, so it must be unique in the table
  // and consist of letters and digits.
  const char *                                    name;
  // Called inside the test with the row's own directory, after `SetUp` has put the good images and
  // the sentinels there. A maker may therefore add files beside them or write over them.
  std::function<void(const TemporaryDirectory &)> make;
  std::vector<std::string>                        arguments;
  int                                             exitStatus;
  Stream                                          stream;
  // An empty list would check nothing but status, signal, time and files. The lines need not be
  // adjacent, as other output may stand between them, but each one is searched only after the line
  // that matched before it.
  std::vector<std::string>                        lines; ///< lines that must be written, in this order; a
                                                         ///< line ending in '*' is matched up to the '*'

  std::vector<std::string> replaced;
  // It stands last and has a default, so a row can leave it out of its braces. A nonzero value
  // makes the test start regtool through `prlimit`.
  std::uint64_t            addressSpaceLimit{ 0 }; ///< bytes; 0 for none
};

// GoogleTest uses this operator when it prints a row as the test's parameter. Without it, the
// report would show the raw bytes of the structure.
std::ostream &
operator<<(std::ostream & os, const HostileCase & c)
{
  return os << c.name;
}

std::vector<std::string>
Args(std::vector<std::string> arguments)
{
  return arguments;
}

/** The fixture of every row: a good fixed.mha and moving.mha, and sentinel files under the default output
 * names, which a failing run must leave alone. */
class regtoolHostileInput : public ::testing::TestWithParam<HostileCase>
{
protected:
  void
  SetUp() override
  {
    // Fixed and moving image are the same phantom, so a row that leaves both alone starts from a
    // pair that can be registered. What a row expects to fail must then come from the one thing it
    // changes.
    const auto phantom = SmallPhantom();
    regtool_test::WriteImage(phantom, m_Directory.File("fixed.mha"));
    regtool_test::WriteImage(phantom, m_Directory.File("moving.mha"));
    // The sentinels are plain text under image and transform names. A run that wrote its default
    // outputs would replace them, which the comparison of the two snapshots shows.
    WriteBytes(m_Directory.File("output.mha"), "sentinel image\n");
    WriteBytes(m_Directory.File("output.mat"), "sentinel transform\n");
  }

  /** Every regular file of the directory, by name, with its content. */
  std::map<std::string, std::string>
  Snapshot() const
  {
    std::map<std::string, std::string> files;
    DIR *                              directory = opendir(m_Directory.Path().c_str());
    while (const dirent * entry = readdir(directory))
    {
      const std::string path = m_Directory.File(entry->d_name);
      struct stat       status;
      // `lstat` does not follow symbolic links, and the check for a regular file keeps
      // directories, "." and ".." included, and FIFOs away from `ReadFile`. Opening a FIFO that
      // nobody writes to would block the test process for good.
      if (lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
      {
        files[entry->d_name] = ReadFile(path);
      }
    }
    closedir(directory);
    return files;
  }

  // GoogleTest constructs a new fixture object for each row, so the directory object is never
  // shared and no row sees the files of another.
  TemporaryDirectory m_Directory;
};

// One row goes through here as follows: its maker adds the files, a snapshot is taken, regtool
// runs, then status, messages and a second snapshot are compared. Conditions that would make the
// later checks meaningless use ASSERT and stop the row. The others use EXPECT, so one failing run
// reports everything that differs.
TEST_P(regtoolHostileInput, EndsWithStatusAndMessageLeavingOtherFilesAlone)
{
  const HostileCase & c = GetParam();
  if (c.addressSpaceLimit != 0)
  {
#if defined(__SANITIZE_ADDRESS__)
    // `GTEST_SKIP` returns from the test at once, so a limited row starts no process in such a
    // build. Rows without a limit run there as usual.
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  }
  c.make(m_Directory);
  // The snapshot must follow the maker. Taken earlier, it would lack the row's own input files,
  // and damage to them would go unseen.
  const auto before = Snapshot();

  std::vector<std::string> command;
  if (c.addressSpaceLimit != 0)
  {
    // `prlimit` sets the limit on itself and then executes the rest of the command line, so
    // regtool inherits it and the test process stays unlimited. The limit counts reserved address
    // space, not memory in use. For example 512u << 20 gives "--as=536870912".
    command = { "/usr/bin/prlimit", "--as=" + std::to_string(c.addressSpaceLimit) };
  }
  command.push_back(REGTOOL_EXECUTABLE);
  command.insert(command.end(), c.arguments.begin(), c.arguments.end());
  // The directory is passed as the place to run in, because the rows give their files by bare
  // relative names. Those names also appear unchanged in the expected messages.
  const ProcessResult result = regtool_test::RunProcess(command, m_Directory.Path(), runBound);

  // Time and signal come first: a process that was stopped or crashed has no exit status worth
  // comparing.
  ASSERT_FALSE(result.timedOut) << "still running after " << runBound << " s";
  ASSERT_EQ(result.signal, 0) << result.standardError;
  EXPECT_EQ(result.exitStatus, c.exitStatus) << result.standardOutput << result.standardError;
  const auto lines = SplitLines(c.stream == Stream::Output ? result.standardOutput : result.standardError);
  // `searchFrom` makes the search keep the order of the expected lines. It moves past each match,
  // so a single output line cannot satisfy two expected ones.
  auto       searchFrom = lines.begin();
  for (const auto & expected : c.lines)
  {
    const bool prefix = !expected.empty() && expected.back() == '*';
    const auto found = std::find_if(
      searchFrom, lines.end(),
      [&](const std::string & line) {
        // The star itself is left out on both sides by `size() - 1`. An output line shorter than
        // the prefix compares as different, because `compare` stops at the end of the line and
        // then counts the missing characters.
        return prefix ? line.compare(0, expected.size() - 1, expected, 0, expected.size() - 1) == 0 : line == expected;
      });
    EXPECT_NE(found, lines.end()) << "missing line: " << expected << "\nstandard output:\n"
                                  << result.standardOutput << "standard error:\n"
                                  << result.standardError;
    // After a missing line the search position stays where it was. The remaining expected lines
    // are still looked up, and one missing message does not make the later ones look missing too.
    searchFrom = found == lines.end() ? searchFrom : found + 1;
  }

  const auto after = Snapshot();
  // The loop walks the files that existed before the run, the inputs as well as the sentinels. A
  // refused run must leave all of them alone, which is why most failing rows give an empty
  // `replaced`.
  for (const auto & [name, content] : before)
  {
    if (std::find(c.replaced.begin(), c.replaced.end(), name) != c.replaced.end())
    {
      continue;
    }
    const auto file = after.find(name);
    // This has to stop the test, as the next line dereferences the iterator.
    ASSERT_NE(file, after.end()) << name << " was removed";
    // Comparing inside EXPECT_TRUE keeps the contents out of the report. EXPECT_EQ would print
    // both files, which are mostly binary voxel data.
    EXPECT_TRUE(file->second == content) << name << " was changed";
  }
}

// Row makers.
auto
Nothing()
{
  return [](const TemporaryDirectory &) {};
}

// The makers below only return a function; the files appear when the test calls it. They capture
// by value because the table outlives the temporary arguments from which its rows are built, and
// references to those would dangle by the time a row runs.
auto
Bytes(const std::string & name, const std::string & bytes)
{
  return [name, bytes](const TemporaryDirectory & d) { WriteBytes(d.File(name), bytes); };
}

// A negative `cutTo` keeps the whole file, while 0 would empty it. With 352 a NIfTI phantom keeps
// its header and loses all 16384 bytes of voxels.
auto
Phantom(const std::string & name, off_t cutTo = -1)
{
  return [name, cutTo](const TemporaryDirectory & d)
  {
    regtool_test::WriteImage(SmallPhantom(), d.File(name));
    if (cutTo >= 0)
    {
      CutFile(d.File(name), cutTo);
    }
  };
}

/** The moving phantom cut to half its length, written uncompressed or compressed. */
auto
HalfPhantom(const std::string & name, const std::string & dataFile = std::string(), bool compressed = false)
{
  return [name, dataFile, compressed](const TemporaryDirectory & d)
  {
    if (compressed)
    {
      WriteCompressed(SmallPhantom(), d.File(name));
    }
    else
    {
      regtool_test::WriteImage(SmallPhantom(), d.File(name));
    }
    // An ".mhd" header keeps its voxels in a separate file, so the cut must go to that file:
    // "cut.raw" shrinks from 16384 to 8192 bytes and the header stays whole. For single-file
    // formats `dataFile` is empty and the image file itself is cut.
    const std::string cut = d.File(dataFile.empty() ? name : dataFile);
    // Half the file is not half the voxels when a header comes first. A NIfTI phantom has 352 +
    // 16384 = 16736 bytes, is cut to 8368 and still holds 8016 bytes of voxels.
    CutFile(cut, FileLength(cut) / 2);
  };
}

auto
Fifo(const std::string & name)
{
  // Nobody opens the other end, so a plain open for reading would wait for ever. regtool has to
  // look at the file's type before it opens the file, or the row ends at the time bound.
  return [name](const TemporaryDirectory & d) { ASSERT_EQ(mkfifo(d.File(name).c_str(), 0600), 0); };
}

auto
Directory(const std::string & name)
{
  return [name](const TemporaryDirectory & d) { ASSERT_EQ(mkdir(d.File(name).c_str(), 0700), 0); };
}

// The dimension cannot be deduced from the arguments, so a row has to state it, as in
// `Ramp<4>("series.nii", 6)`, an image of 6^4 = 1296 voxels.
template <unsigned int VDimension>
auto
Ramp(const std::string & name, unsigned int side)
{
  return [name, side](const TemporaryDirectory & d) { regtool_test::WriteRampImage<VDimension>(d.File(name), side); };
}

auto
Filled(const std::string & name, unsigned int side, float value)
{
  return [name, side, value](const TemporaryDirectory & d)
  { regtool_test::WriteImage(FilledImage(side, value), d.File(name)); };
}

auto
PhantomWithNaN(const std::string & name)
{
  return [name](const TemporaryDirectory & d)
  {
    auto image = SmallPhantom();
    // Two voxels are NaN, and the row expects the first one in memory order to be named. The first
    // index runs fastest, so [8, 8, 8] lies at 8 + 8 x 16 + 8 x 256 = 2184 and [3, 9, 12] at 3 + 9
    // x 16 + 12 x 256 = 3219.
    image->SetPixel({ { 8, 8, 8 } }, std::numeric_limits<float>::quiet_NaN());
    image->SetPixel({ { 3, 9, 12 } }, std::numeric_limits<float>::quiet_NaN());
    regtool_test::WriteImage(image, d.File(name));
  };
}

auto
Affine(const std::string & name, unsigned int count, double firstParameter = 1.0)
{
  return [name, count, firstParameter](const TemporaryDirectory & d)
  {
    auto affine = itk::AffineTransform<double, 3>::New();
    // `auto` makes a copy of the parameters, which can be edited freely. The transform changes
    // only with `SetParameters`, which also rebuilds its matrix. Parameter 0 is the first matrix
    // element, so the default of 1.0 leaves the identity as it is.
    auto parameters = affine->GetParameters();
    parameters[0] = firstParameter;
    affine->SetParameters(parameters);
    // The list holds the same pointer `count` times, so a count of 2 writes the one transform
    // twice. `affine` owns the object until the file is written.
    WriteTransforms(std::vector<const itk::TransformBaseTemplate<double> *>(count, affine.GetPointer()), d.File(name));
  };
}

auto
Affine2D(const std::string & name)
{
  return [name](const TemporaryDirectory & d)
  { WriteTransforms({ itk::AffineTransform<double, 2>::New().GetPointer() }, d.File(name)); };
}

auto
BSpline(const std::string & name)
{
  return [name](const TemporaryDirectory & d)
  {
    using BSplineType = itk::BSplineTransform<double, 3, 3>;
    auto                      bspline = BSplineType::New();
    BSplineType::MeshSizeType mesh;
    // The mesh determines the size of the parameter array, so it is set before the parameters. A
    // cubic spline over 2 mesh elements has 2 + 3 = 5 control points per axis, which gives 5^3 x 3
    // = 375 parameters.
    mesh.Fill(2);
    BSplineType::PhysicalDimensionsType extent;
    // 16 voxels at a spacing of 1 span 15 units from the first centre to the last, so the spline's
    // domain covers the phantom.
    extent.Fill(15.0);
    bspline->SetTransformDomainMeshSize(mesh);
    bspline->SetTransformDomainPhysicalDimensions(extent);
    BSplineType::ParametersType parameters(bspline->GetNumberOfParameters());
    parameters.Fill(0.5);
    // Setting by value gives the transform its own copy, so it does not depend on the local array.
    bspline->SetParametersByValue(parameters);
    WriteTransforms({ bspline.GetPointer() }, d.File(name));
  };
}

auto
ScalarField(const std::string & name)
{
  // The ordinary phantom serves here: its dimension is right for a field, but its voxels have 1
  // component instead of 3.
  return Phantom(name);
}

auto
VectorField2D(const std::string & name)
{
  // The field is wrong in both respects, 2-D and with 2-component vectors, and the expected
  // message names both.
  return [name](const TemporaryDirectory & d)
  {
    using FieldType = itk::Image<itk::Vector<float, 2>, 2>;
    auto field = FieldType::New();
    field->SetRegions(FieldType::SizeType{ { 16, 16 } });
    field->Allocate();
    field->FillBuffer(itk::Vector<float, 2>(0.5f));
    itk::WriteImage(field, d.File(name));
  };
}

auto
All(std::vector<std::function<void(const TemporaryDirectory &)>> makers)
{
  // Runs the makers in the order listed, so a later one may rely on files of an earlier one. The
  // list is copied into the returned function.
  return [makers](const TemporaryDirectory & d)
  {
    for (const auto & make : makers)
    {
      make(d);
    }
  };
}

// Builds the line regtool writes for an input it refuses. A problem ending in '*' gets no closing
// period, because the star must stay the last character for the line to be matched as a prefix.
// "it is cut short" ends in a period, "it is cut short: *" does not.
std::string
Cannot(const std::string & role, const std::string & file, const std::string & problem)
{
  const bool prefix = !problem.empty() && problem.back() == '*';
  return "The " + role + " \"" + file + "\" cannot be used: " + problem + (prefix ? "" : ".");
}

// The counterpart for outputs always adds the period and knows no star, so these lines are matched
// as a whole.
std::string
CannotWrite(const std::string & role, const std::string & file, const std::string & problem)
{
  return "The " + role + " \"" + file + "\" cannot be written: " + problem + ".";
}

// The wording is that of the fixed image alone. For a moving image without a reader, the rows
// expect `readImagesFailure` on standard output instead.
std::string
NoReader(const std::string & file)
{
  return "Could not read the fixed image \"" + file +
         "\": no image reader could open it (no such file, or a format no reader knows).";
}

/** A VTK header whose voxel count wraps around, and four bytes of data. */
std::string
OverflowingVtk()
{
  // 4194304 is 2^22, so the voxel count is 2^66, which is 0 in 64-bit arithmetic. That is where
  // the "buffer of 0 voxels" in the row's message comes from.
  return "# vtk DataFile Version 3.0\nhuge\nBINARY\nDATASET STRUCTURED_POINTS\n"
         "DIMENSIONS 4194304 4194304 4194304\nSPACING 1 1 1\nORIGIN 0 0 0\nPOINT_DATA 0\n"
         "SCALARS voxels float 1\nLOOKUP_TABLE default\n" +
         std::string(4, '\0');
}

// The star stands for the number of bytes left, which depends on the length of the format's
// header. This constant and `outputs` must stay above the table: the table copies them while it is
// initialized, and objects of one source file are initialized in the order of their definitions.
const std::string cutInHalf = "it is cut short: its header describes 16384 bytes of voxel data, the file holds *";
const std::vector<std::string> outputs{ "output.mha", "output.mat" };

// Puts the intact pair in front, so that a row with only transform, field or output options
// differs from a working command line in those options alone.
std::vector<std::string>
WithPair(std::vector<std::string> extra)
{
  std::vector<std::string> arguments{ "-f", "fixed.mha", "-m", "moving.mha" };
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

// clang-format off
const HostileCase hostileCases[] = {
  // Intact compressed inputs, whose streams the checks inflate, are registered.
  { "IntactCompressedInputsRegister",
    [](const TemporaryDirectory & d) {
      // The two files take different routes to compression: the MetaImage through the writer's
      // flag, the NIfTI file through its name. This row is the counterpart to the damaged ones and
      // shows that the checks do not refuse intact compressed data.
      WriteCompressed(SmallPhantom(), d.File("packed.mha"));
      regtool_test::WriteImage(SmallPhantom(), d.File("packed.nii.gz"));
    },
    Args({ "-f", "packed.mha", "-m", "packed.nii.gz" }), 0, Stream::Output, { "1" }, outputs },

  // Files that are no image at all.
  { "EmptyFixed", Bytes("empty.mha", ""), Args({ "-f", "empty.mha", "-m", "moving.mha" }), 1, Stream::Error,
    { NoReader("empty.mha") }, {} },
  { "EmptyMoving", Bytes("empty.nii", ""), Args({ "-f", "fixed.mha", "-m", "empty.nii" }), 1, Stream::Output,
    { readImagesFailure }, {} },
  { "RandomBytesAsNifti", Bytes("noise.nii", RandomBytes(4096, 1)), Args({ "-f", "noise.nii", "-m", "moving.mha" }), 1,
    Stream::Error, { NoReader("noise.nii") }, {} },
  { "RandomBytesAsCompressedNifti", Bytes("noise.nii.gz", RandomBytes(4096, 2)),
    Args({ "-f", "fixed.mha", "-m", "noise.nii.gz" }), 1, Stream::Output, { readImagesFailure }, {} },
  { "RandomBytesAsMetaImage", Bytes("noise.mha", RandomBytes(4096, 3)), Args({ "-f", "fixed.mha", "-m", "noise.mha" }),
    1, Stream::Output, { readImagesFailure }, {} },
  { "RandomBytesAsNrrd", Bytes("noise.nrrd", RandomBytes(4096, 4)), Args({ "-f", "noise.nrrd", "-m", "moving.mha" }), 1,
    Stream::Error, { NoReader("noise.nrrd") }, {} },

  // Data shorter than the header says, and headers that lie.
  { "NiftiCutShort", HalfPhantom("cut.nii"), Args({ "-f", "fixed.mha", "-m", "cut.nii" }), 1, Stream::Output,
    { readImagesFailure, Cannot("moving image", "cut.nii", cutInHalf) }, {} },
  { "NiftiHeaderOnly", Phantom("header.nii", 352), Args({ "-f", "header.nii", "-m", "moving.mha" }), 1, Stream::Error,
    { Cannot("fixed image", "header.nii", cutInHalf) }, {} },
  { "NiftiHeaderClaimsFourGigabytes", [](const TemporaryDirectory & d) { WriteLyingNifti(d.File("liar.nii"), 1000); },
    Args({ "-f", "fixed.mha", "-m", "liar.nii" }), 1, Stream::Output,
    { readImagesFailure,
      Cannot("moving image", "liar.nii",
             "it is cut short: its header describes 4000000000 bytes of voxel data, the file holds 0") }, {} },
  { "CompressedNiftiHeaderClaimsFourGigabytes",
    [](const TemporaryDirectory & d) { WriteLyingCompressedNifti(d.File("liar.nii.gz"), 1000); },
    Args({ "-f", "liar.nii.gz", "-m", "moving.mha" }), 1, Stream::Error,
    { Cannot("fixed image", "liar.nii.gz",
             "it is cut short: its header describes 4000000000 bytes of voxel data, its compressed data inflates to 0") },
    {}, 256u << 20 },
  { "CompressedNiftiCutShort", HalfPhantom("cut.nii.gz"), Args({ "-f", "cut.nii.gz", "-m", "moving.mha" }), 1,
    Stream::Error, { Cannot("fixed image", "cut.nii.gz", "it is cut short: *") }, {} },
  { "MetaImageCutShort", HalfPhantom("cut.mha"), Args({ "-f", "cut.mha", "-m", "moving.mha" }), 1, Stream::Error,
    { Cannot("fixed image", "cut.mha", cutInHalf) }, {} },
  { "MetaImageDataFileCutShort", HalfPhantom("cut.mhd", "cut.raw"), Args({ "-f", "fixed.mha", "-m", "cut.mhd" }), 1,
    Stream::Output, { readImagesFailure, Cannot("moving image", "cut.mhd", cutInHalf) }, {} },
  { "CompressedMetaImageCutShort", HalfPhantom("cut.mha", "", true), Args({ "-f", "fixed.mha", "-m", "cut.mha" }), 1,
    Stream::Output, { readImagesFailure, Cannot("moving image", "cut.mha", "it is cut short: its header describes *") }, {} },
  { "MetaImageSizeOverflows",
    Bytes("huge.mha", "ObjectType = Image\nNDims = 3\nDimSize = 4194304 4194304 4194304\nElementType = MET_FLOAT\n"
                      "ElementDataFile = LOCAL\n" + std::string(4, '\0')),
    Args({ "-f", "fixed.mha", "-m", "huge.mha" }), 1, Stream::Output,
    { readImagesFailure, Cannot("moving image", "huge.mha", "its header's image size overflows the voxel count") }, {} },
  { "VtkSizeOverflows",  // no check reads VTK headers: what the reader gives back is checked instead
    Bytes("huge.vtk", OverflowingVtk()),
    Args({ "-f", "fixed.mha", "-m", "huge.vtk" }), 1, Stream::Output,
    { readImagesFailure,
      Cannot("moving image", "huge.vtk",
             "the reader gave a buffer of 0 voxels for an image of 4194304 x 4194304 x 4194304 voxels") }, {} },
  // 560^3 floats are 702 MB, beyond 512 MiB whatever else the process holds. A tighter limit fails now and
  // then before the image is read: libraries, thread stacks and malloc's per-thread arenas reserve about
  // 280 MB of address space, and how many arenas there are depends on which threads met in malloc.
  { "ImageLargerThanMemory",
    [](const TemporaryDirectory & d) { WriteLargeCompressedNifti(d.File("large.nii.gz"), 560); },
    Args({ "-f", "fixed.mha", "-m", "large.nii.gz" }), 1, Stream::Output,
    { readImagesFailure, Cannot("moving image", "large.nii.gz", "there is not enough memory to hold it") }, {},
    512u << 20 },
  // The accurate mode reads the two images side by side: the allocation fails on the moving image's thread, or
  // on the fixed image's while the moving image is read.
  { "ImageLargerThanMemoryReadBesideTheFixed",
    [](const TemporaryDirectory & d) { WriteLargeCompressedNifti(d.File("large.nii.gz"), 560); },
    Args({ "-f", "fixed.mha", "-m", "large.nii.gz", "--accurate" }), 1, Stream::Output,
    { readImagesFailure, Cannot("moving image", "large.nii.gz", "there is not enough memory to hold it") }, {},
    512u << 20 },
  { "FixedLargerThanMemoryReadBesideTheMoving",
    [](const TemporaryDirectory & d) { WriteLargeCompressedNifti(d.File("large.nii.gz"), 560); },
    Args({ "-f", "large.nii.gz", "-m", "moving.mha", "--accurate" }), 1, Stream::Output,
    { readImagesFailure, Cannot("fixed image", "large.nii.gz", "there is not enough memory to hold it") }, {},
    512u << 20 },

  // Files that are not regular files.
  { "DirectoryAsFixed", Directory("folder.mha"), Args({ "-f", "folder.mha", "-m", "moving.mha" }), 1, Stream::Error,
    { Cannot("fixed image", "folder.mha", "it is a directory, not a regular file") }, {} },
  { "DirectoryAsMoving", Directory("folder"), Args({ "-f", "fixed.mha", "-m", "folder" }), 1, Stream::Output,
    { readImagesFailure, Cannot("moving image", "folder", "it is a directory, not a regular file") }, {} },
  { "FifoAsFixed", Fifo("pipe.nii"), Args({ "-f", "pipe.nii", "-m", "moving.mha" }), 1, Stream::Error,
    { Cannot("fixed image", "pipe.nii", "it is a FIFO, not a regular file") }, {} },
  { "FifoAsMoving", Fifo("pipe.mha"), Args({ "-f", "fixed.mha", "-m", "pipe.mha" }), 1, Stream::Output,
    { readImagesFailure, Cannot("moving image", "pipe.mha", "it is a FIFO, not a regular file") }, {} },
  { "MetaImageDataFileIsFifo",
    All({ Fifo("pipe.raw"), Bytes("piped.mhd", "ObjectType = Image\nNDims = 3\nDimSize = 4 4 4\nElementType = MET_FLOAT\n"
                                               "ElementDataFile = pipe.raw\n") }),
    Args({ "-f", "fixed.mha", "-m", "piped.mhd" }), 1, Stream::Output,
    { readImagesFailure, Cannot("moving image", "piped.mhd", "its data file \"pipe.raw\" is a FIFO, not a regular file") }, {} },

  // Images of another dimension, or whose content gives nothing to register.
  { "TwoDimensionalFixed", Ramp<2>("slice.mha", 16), Args({ "-f", "slice.mha", "-m", "moving.mha" }), 1, Stream::Error,
    { unsupportedDimension, "The fixed image \"slice.mha\" has 2 dimensions; regtool registers 3-D images." }, {} },
  { "FourDimensionalFixed", Ramp<4>("series.nii", 6), Args({ "-f", "series.nii", "-m", "moving.mha" }), 1, Stream::Error,
    { unsupportedDimension, "The fixed image \"series.nii\" has 4 dimensions; regtool registers 3-D images." }, {} },
  { "TwoDimensionalMoving", Ramp<2>("slice.nii", 16), Args({ "-f", "fixed.mha", "-m", "slice.nii" }), 1, Stream::Error,
    { unsupportedDimension, "The moving image \"slice.nii\" has 2 dimensions; regtool registers 3-D images." }, {} },
  { "FourDimensionalMoving", Ramp<4>("series.mha", 6), Args({ "-f", "fixed.mha", "-m", "series.mha" }), 1, Stream::Error,
    { unsupportedDimension, "The moving image \"series.mha\" has 4 dimensions; regtool registers 3-D images." }, {} },
  { "ConstantMoving", Filled("flat.mha", 16, 7.0f), Args({ "-f", "fixed.mha", "-m", "flat.mha" }), 1, Stream::Output,
    { registerFailure }, {} },
  { "MovingWithNaNVoxels", PhantomWithNaN("nan.mha"), Args({ "-f", "fixed.mha", "-m", "nan.mha" }), 1, Stream::Output,
    { readImagesFailure, Cannot("moving image", "nan.mha", "its voxel [8, 8, 8] is nan, not a finite number") }, {} },
  { "SingleVoxelFixed", Filled("voxel.mha", 1, 1.0f), Args({ "-f", "voxel.mha", "-m", "moving.mha" }), 1,
    Stream::Output, { registerFailure }, {} },
  { "SingleVoxelMoving", Filled("voxel.nii", 1, 1.0f), Args({ "-f", "fixed.mha", "-m", "voxel.nii" }), 1,
    Stream::Output, { registerFailure }, {} },

  // Initial transform files.
  { "EmptyTransformFile", Bytes("empty.tfm", ""), WithPair({ "-p", "empty.tfm" }), 1, Stream::Output,
    { "entering the transform file", readTransformFailure }, {} },
  { "GarbageTransformFile", Bytes("noise.mat", RandomBytes(512, 5)), WithPair({ "-p", "noise.mat" }), 1,
    Stream::Output, { readTransformFailure }, {} },
  { "TwoDimensionalTransform", Affine2D("plane.tfm"), WithPair({ "-p", "plane.tfm" }), 1, Stream::Output,
    { castFailure }, {} },
  { "TwoTransformsUsesTheFirst", Affine("two.tfm", 2), WithPair({ "-p", "two.tfm" }), 0, Stream::Output,
    { "The input transform file contains more than one transform, we use the first one." }, outputs },
  { "NonLinearTransform", BSpline("bspline.h5"), WithPair({ "-p", "bspline.h5" }), 1, Stream::Output,
    { castFailure,
      Cannot("input transform", "bspline.h5",
             "its BSplineTransform is not linear, so no linear transform file can hold the result "
             "(--output-transform= writes none)") }, {} },
  { "NonLinearTransformForOtherTools", BSpline("bspline.h5"),
    WithPair({ "-p", "bspline.h5", "--output-transform=", "--output-affine=affine.tfm" }), 1, Stream::Output,
    { castFailure,
      Cannot("input transform", "bspline.h5",
             "its BSplineTransform is not linear, so neither an affine nor an elastix transform file can hold the "
             "result") }, {} },
  { "TransformWithNaNParameters", Affine("nan.mat", 1, std::numeric_limits<double>::quiet_NaN()),
    WithPair({ "-p", "nan.mat" }), 1, Stream::Output,
    { readTransformFailure, Cannot("input transform", "nan.mat", "its parameter 0 is nan, not a finite number") }, {} },
  { "FifoAsTransform", Fifo("pipe.tfm"), WithPair({ "-p", "pipe.tfm" }), 1, Stream::Output,
    { readTransformFailure, Cannot("input transform", "pipe.tfm", "it is a FIFO, not a regular file") }, {} },

  // Initial fields.
  { "ScalarImageAsField", ScalarField("scalar.mha"), WithPair({ "-b", "scalar.mha" }), 1, Stream::Output,
    { readFieldFailure,
      Cannot("input field", "scalar.mha", "it is a 3-D image of 1-component voxels, not a 3-D image of 3-component vectors") },
    {} },
  { "TwoDimensionalField", VectorField2D("plane.mha"), WithPair({ "-b", "plane.mha" }), 1, Stream::Output,
    { readFieldFailure,
      Cannot("input field", "plane.mha", "it is a 2-D image of 2-component voxels, not a 3-D image of 3-component vectors") },
    {} },
  { "FieldCutShort", HalfPhantom("field.nii"), WithPair({ "-b", "field.nii" }), 1, Stream::Output,
    { readFieldFailure, Cannot("input field", "field.nii", cutInHalf) }, {} },

  // Outputs that cannot be written are refused before the images are read, and nothing is written.
  { "OutputImageInMissingDirectory", Nothing(), WithPair({ "-o", "missing/registered.mha" }), 1, Stream::Error,
    { CannotWrite("output image", "missing/registered.mha", "its directory \"missing\" does not exist") }, {} },
  { "OutputImageWithUnknownExtension", Nothing(), WithPair({ "-o", "registered.unknown" }), 1, Stream::Error,
    { CannotWrite("output image", "registered.unknown", "no image writer knows the format of its name") }, {} },
  { "OutputImageIsDirectory", Directory("registered.mha"), WithPair({ "-o", "registered.mha" }), 1, Stream::Error,
    { CannotWrite("output image", "registered.mha", "it is a directory") }, {} },
  { "OutputImageIsFifo", Fifo("pipe.mha"), WithPair({ "-o", "pipe.mha" }), 1, Stream::Error,
    { CannotWrite("output image", "pipe.mha", "it is a FIFO, not a regular file") }, {} },
  { "OutputTransformInMissingDirectory", Nothing(), WithPair({ "-t", "missing/found.mat" }), 1, Stream::Error,
    { CannotWrite("output transform", "missing/found.mat", "its directory \"missing\" does not exist") }, {} },
  { "OutputTransformWithUnknownExtension", Nothing(), WithPair({ "-t", "found.unknown" }), 1, Stream::Error,
    { CannotWrite("output transform", "found.unknown", "no transform writer knows the format of its name") }, {} },
  { "OutputTransformIsDirectory", Directory("found.mat"), WithPair({ "-t", "found.mat" }), 1, Stream::Error,
    { CannotWrite("output transform", "found.mat", "it is a directory") }, {} },
  { "AffineInMissingDirectory", Nothing(), WithPair({ "--output-affine=missing/a.tfm" }), 1, Stream::Error,
    { CannotWrite("output affine transform", "missing/a.tfm", "its directory \"missing\" does not exist") }, {} },
  { "ElastixInMissingDirectory", Nothing(), WithPair({ "--output-elastix=missing/e.txt" }), 1, Stream::Error,
    { CannotWrite("output elastix transform", "missing/e.txt", "its directory \"missing\" does not exist") }, {} },
  { "OutputFieldInMissingDirectory", Nothing(), WithPair({ "-Omissing/field.mha" }), 1, Stream::Error,
    { CannotWrite("output field", "missing/field.mha", "its directory \"missing\" does not exist") }, {} },
  { "ImageAndTransformNameOneFile", Nothing(), WithPair({ "-o", "x.mha", "-t", "x.mha" }), 1, Stream::Error,
    { CannotWrite("output transform", "x.mha", "it is the same file as the output image \"x.mha\"") }, {} },
  { "DerivedFieldNameIsTheTransform", Nothing(), WithPair({ "-o", "out.mha", "-O", "-t", "out-field.mha" }), 1,
    Stream::Error,
    { CannotWrite("output field", "out-field.mha", "it is the same file as the output transform \"out-field.mha\"") },
    {} },
  { "OutputImageIsTheFixedImage", Nothing(), WithPair({ "-o", "./fixed.mha" }), 1, Stream::Error,
    { CannotWrite("output image", "./fixed.mha", "it is the fixed image \"fixed.mha\", which this run reads") }, {} },
  { "OutputTransformIsTheInputTransform", Affine("start.tfm", 1), WithPair({ "-p", "start.tfm", "-t", "start.tfm" }),
    1, Stream::Error,
    { CannotWrite("output transform", "start.tfm", "it is the input transform \"start.tfm\", which this run reads") },
    {} },
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Table, regtoolHostileInput, ::testing::ValuesIn(hostileCases),
                         [](const ::testing::TestParamInfo<HostileCase> & info)
                         { return std::string(info.param.name); });

/** Flips the bits of `mask` in `count` bytes from the middle of the file's part that starts at `dataStart`. */
void
DamageMiddle(const std::string & path, std::size_t dataStart, std::size_t count, unsigned char mask)
{
  std::string       bytes = ReadFile(path);
  // The middle is taken of the part after `dataStart`. With 1300 bytes and a `dataStart` of 300 it
  // is 300 + 500 = 800, and a count of 64 changes bytes 800 to 863. The part must be long enough
  // to hold `count` bytes beyond its middle.
  const std::size_t middle = dataStart + (bytes.size() - dataStart) / 2;
  for (std::size_t i = middle; i < middle + count; ++i)
  {
    // Exclusive or with a nonzero mask changes every byte it touches, whereas a fixed replacement
    // value could equal the byte already there. The file keeps its length, so the damage cannot be
    // mistaken for a file cut short.
    bytes[i] = static_cast<char>(bytes[i] ^ mask);
  }
  WriteBytes(path, bytes);
}

/** The compressed phantom with bytes in the middle of its stream overwritten: its header reads, its voxel data
 * does not inflate to what was written. */
auto
DamagedCompressedPhantom(const std::string & name)
{
  return [name](const TemporaryDirectory & d)
  {
    regtool_test::WriteImage(SmallPhantom(), d.File(name));
    // The offset 0 takes the whole gzip file as the part to damage. Its middle lies in the deflate
    // data, well away from the gzip header at the front and the checksum at the end.
    DamageMiddle(d.File(name), 0, 32, 0x5a);
  };
}

/** The phantom as a compressed MetaImage with bytes in the middle of its deflate stream overwritten, where ITK's
 * MetaImage reader would say "Uncompress failed" on standard error if it read it. */
auto
DamagedCompressedMetaImage(const std::string & name)
{
  return [name](const TemporaryDirectory & d)
  {
    WriteCompressed(SmallPhantom(), d.File(name));
    // This line is the last of a MetaImage header, and the data follows its newline directly. The
    // end of the match is therefore the start of the compressed stream, and measuring the middle
    // from there keeps the readable header out of the damaged range.
    const std::string header = "ElementDataFile = LOCAL\n";
    DamageMiddle(d.File(name), ReadFile(d.File(name)).find(header) + header.size(), 64, 0xff);
  };
}

// A damaged or cut-short compressed fixed image is told first and alone, whatever else fails: its checks
// inflate it before anything else is told or read (a reader given it could write its own complaints, and -v
// its stage lines, before the refusal), with --threads=1 too.
TEST(regtoolHostileInputOrder, DamagedCompressedFixedImageIsToldBeforeEveryLaterFailure)
{
  // One damaged fixed image. `problem` must end in '*', because the loop below removes its last
  // character without looking and compares the rest as a prefix.
  struct Fixed
  {
    const char *                                    file;
    std::function<void(const TemporaryDirectory &)> make;
    std::string                                     problem;
  };
  const Fixed fixedImages[] = {
    { "damaged.nii.gz", DamagedCompressedPhantom("damaged.nii.gz"),
      Cannot("fixed image", "damaged.nii.gz", "its compressed data is damaged (*") },
    { "cut.mha", HalfPhantom("cut.mha", "", true), Cannot("fixed image", "cut.mha", "it is cut short: *") },
    { "damaged.mha", DamagedCompressedMetaImage("damaged.mha"),
      Cannot("fixed image", "damaged.mha", "its compressed data is damaged (*") },
  };
  // Something else that would fail or write output in the same run. `what` serves only to name the
  // combination in a failure report.
  struct Later
  {
    const char *             what;
    std::vector<std::string> arguments;
  };
  const Later laterFailures[] = {
    { "none", { "-m", "moving.mha" } },
    { "a moving image cut short", { "-m", "cutmoving.nii.gz" } },
    { "a moving image that does not exist", { "-m", "absent.mha" } },
    { "an output in a missing directory", { "-m", "moving.mha", "-o", "missing/registered.mha" } },
    { "a moving image cut short, one thread", { "-m", "cutmoving.nii.gz", "--threads=1" } },
    { "the stage lines of -v", { "-m", "moving.mha", "-v" } },
  };
  for (const Fixed & fixed : fixedImages)
  {
    for (const Later & later : laterFailures)
    {
      SCOPED_TRACE(std::string(fixed.file) + " with " + later.what);
      // Each of the 3 x 6 combinations gets its own directory without sentinels, so the absence of
      // "output.mha" at the end proves that this run wrote no image.
      TemporaryDirectory directory;
      regtool_test::WriteImage(SmallPhantom(), directory.File("moving.mha"));
      // Written for every combination, though only two of them name it on the command line.
      HalfPhantom("cutmoving.nii.gz")(directory);
      fixed.make(directory);
      std::vector<std::string> arguments{ REGTOOL_EXECUTABLE, "-f", fixed.file };
      arguments.insert(arguments.end(), later.arguments.begin(), later.arguments.end());
      const ProcessResult result = regtool_test::RunProcess(arguments, directory.Path(), runBound);

      ASSERT_FALSE(result.timedOut);
      ASSERT_EQ(result.signal, 0) << result.standardError;
      EXPECT_EQ(result.exitStatus, 1);
      const auto        errors = SplitLines(result.standardError);
      const std::string prefix = fixed.problem.substr(0, fixed.problem.size() - 1);
      // Exactly one line is allowed, which rules out complaints from a reader as well as a second
      // message about the moving image or the output. The check after it tests for an empty list
      // first, because EXPECT_EQ does not stop the test.
      EXPECT_EQ(errors.size(), 1u) << result.standardError;
      EXPECT_TRUE(!errors.empty() && errors[0].compare(0, prefix.size(), prefix) == 0) << result.standardError;
      // The general failure line belongs to a later stage of reading, so its presence would mean
      // that the run had gone past the check of the fixed image.
      EXPECT_EQ(result.standardOutput.find(readImagesFailure), std::string::npos) << result.standardOutput;
      EXPECT_FALSE(regtool_test::FileExists(directory.File("output.mha")));
    }
  }
}

/** A run's text with the addresses of ITK's objects (which differ from run to run) left out, and without the
 * listing's line of the accurate mode, which only its runs print. */
std::string
Comparable(const std::string & text)
{
  // The expression is compiled once and reused by all calls. An address such as 0x55d0c8 becomes a
  // bare "0x", so two runs still have to agree that an address was printed at that place.
  static const std::regex address("0x[0-9a-f]+");
  std::string             kept;
  for (const auto & line : SplitLines(text))
  {
    // Only a line that matches exactly is dropped. Any other difference between the listings
    // remains and makes the comparison fail.
    if (line != "  Accurate: on")
    {
      kept += std::regex_replace(line, address, "0x") + "\n";
    }
  }
  return kept;
}

// The accurate mode reads the moving image beside the fixed image where both are NIfTI or MetaImage files, and
// one after the other otherwise: either way a run that fails on reading, or on what it read, tells what the
// default methods tell, to the byte, run after run.
TEST(regtoolHostileInputOrder, TheAccurateModeTellsTheReadFailuresOfTheDefaultMethods)
{
  struct Inputs
  {
    const char *                                    what;
    std::function<void(const TemporaryDirectory &)> make;
    std::vector<std::string>                        arguments;
  };
  // Has no DimSize line, so the file is recognisable as a MetaImage but gives its reader no image
  // size. It is used once as the moving and once as the fixed image.
  const std::string headerWithoutSize =
    "ObjectType = Image\nNDims = 3\nElementType = MET_FLOAT\nElementDataFile = LOCAL\n";
  // Most entries pair a MetaImage with a NIfTI file, in either role, which are the formats read
  // side by side. The VTK entry covers the other path, where the images are read one after the
  // other.
  const Inputs inputs[] = {
    { "a 4-D MetaImage moving image", Ramp<4>("series.mha", 6), { "-f", "fixed.nii", "-m", "series.mha" } },
    { "a 2-D NIfTI moving image", Ramp<2>("slice.nii", 16), { "-f", "fixed.mha", "-m", "slice.nii" } },
    { "a moving image with NaN voxels", PhantomWithNaN("nan.mha"), { "-f", "fixed.nii", "-m", "nan.mha" } },
    { "an empty NIfTI moving image", Bytes("empty.nii", ""), { "-f", "fixed.mha", "-m", "empty.nii" } },
    { "random bytes as a MetaImage moving image",
      Bytes("noise.mha", RandomBytes(4096, 3)),
      { "-f", "fixed.nii", "-m", "noise.mha" } },
    { "a MetaImage moving image whose header its reader refuses",
      Bytes("nodimensions.mha", headerWithoutSize),
      { "-f", "fixed.nii", "-m", "nodimensions.mha" } },
    { "a MetaImage fixed image whose header its reader refuses",
      Bytes("nodimensions.mha", headerWithoutSize),
      { "-f", "nodimensions.mha", "-m", "moving.mha" } },
    { "a VTK moving image, read after the fixed image",
      Bytes("huge.vtk", OverflowingVtk()),
      { "-f", "fixed.nii", "-m", "huge.vtk" } },
  };
  for (const Inputs & input : inputs)
  {
    SCOPED_TRACE(input.what);
    TemporaryDirectory directory;
    regtool_test::WriteImage(SmallPhantom(), directory.File("fixed.mha"));
    regtool_test::WriteImage(SmallPhantom(), directory.File("fixed.nii"));
    regtool_test::WriteImage(SmallPhantom(), directory.File("moving.mha"));
    input.make(directory);
    std::vector<std::string> arguments{ REGTOOL_EXECUTABLE };
    arguments.insert(arguments.end(), input.arguments.begin(), input.arguments.end());
    // The run without the option is the reference, so no message is spelled out in this test. A
    // change of wording in regtool needs no change here as long as both modes change together.
    const ProcessResult byDefault = regtool_test::RunProcess(arguments, directory.Path(), runBound);
    ASSERT_EQ(byDefault.signal, 0) << byDefault.standardError;
    // The reference has to fail, or the comparison would say nothing about read failures. The test
    // stops here if an input turns out to be accepted.
    ASSERT_EQ(byDefault.exitStatus, 1) << byDefault.standardOutput << byDefault.standardError;
    arguments.push_back("--accurate");
    // Which of the two reading threads finishes first can differ from run to run. Five runs of
    // each input give an order-dependent message more chances to show, at a total of 8 x (1 + 5) =
    // 48 short processes.
    for (int run = 0; run < 5; ++run)
    {
      const ProcessResult accurate = regtool_test::RunProcess(arguments, directory.Path(), runBound);
      ASSERT_FALSE(accurate.timedOut);
      ASSERT_EQ(accurate.signal, 0) << accurate.standardError;
      EXPECT_EQ(accurate.exitStatus, byDefault.exitStatus) << "run " << run;
      // Both streams are compared separately and completely, so a message that appears twice, in
      // another order or on the other stream fails just like a missing one.
      EXPECT_EQ(Comparable(accurate.standardOutput), Comparable(byDefault.standardOutput)) << "run " << run;
      EXPECT_EQ(Comparable(accurate.standardError), Comparable(byDefault.standardError)) << "run " << run;
    }
  }
}
} // namespace
