/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "regtoolInputChecks.h"

#include "regtoolTestSupport.h"

#include "itkImage.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;

/** A 40 x 30 x 20 image of finite values, more than a block of the scan long. */
ImageType::Pointer
MakeFiniteImage()
{
  auto                  image = ImageType::New();
  ImageType::RegionType region;
  region.SetSize({ { 40, 30, 20 } });
  image->SetRegions(region);
  image->Allocate();
  float * voxels = image->GetBufferPointer();
  for (itk::SizeValueType offset = 0; offset < region.GetNumberOfPixels(); ++offset)
  {
    voxels[offset] =
      (offset % 7 == 0 ? -1.0f : 1.0f) * std::numeric_limits<float>::max() / static_cast<float>(offset + 1);
  }
  return image;
}
} // namespace

// The first voxel that is not a finite number is the one told of, wherever it lies in the scan's blocks; the
// largest and smallest finite values pass.
TEST(InputChecks, TheFirstVoxelThatIsNotFiniteIsToldOf)
{
  constexpr float infinity = std::numeric_limits<float>::infinity();
  constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    const char *                       name;
    std::vector<std::pair<int, float>> values; // buffer offsets and what is put there
    std::string                        problem;
  };
  const Case cases[] = {
    { "all finite, the extremes among them",
      { { 5, std::numeric_limits<float>::lowest() }, { 6, std::numeric_limits<float>::denorm_min() } },
      "" },
    { "a NaN at the first voxel", { { 0, notANumber } }, "its voxel [0, 0, 0] is nan, not a finite number" },
    { "an infinity at the last voxel", { { 23999, infinity } }, "its voxel [39, 29, 19] is inf, not a finite number" },
    { "the last voxel of a block", { { 4095, -infinity } }, "its voxel [15, 12, 3] is -inf, not a finite number" },
    { "the first of two, in two blocks",
      { { 9000, infinity }, { 4096, notANumber } },
      "its voxel [16, 12, 3] is nan, not a finite number" },
    { "the first of two in one block",
      { { 5000, notANumber }, { 4100, infinity } },
      "its voxel [20, 12, 3] is inf, not a finite number" },
  };
  for (const Case & testCase : cases)
  {
    SCOPED_TRACE(testCase.name);
    const auto image = MakeFiniteImage();
    for (const auto & [offset, value] : testCase.values)
    {
      image->GetBufferPointer()[offset] = value;
    }
    EXPECT_EQ(regtool_checks::problemWithVoxelValues(*image), testCase.problem);
  }
}

namespace
{
/** The bytes of a gzip member (zlib's gzip wrapper) or of a zlib stream holding the data. */
std::vector<unsigned char>
Compress(const std::vector<unsigned char> & data, bool gzip)
{
  z_stream stream{};
  deflateInit2(&stream, 6, Z_DEFLATED, gzip ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY);
  std::vector<unsigned char> compressed(deflateBound(&stream, data.size()) + 32);
  stream.next_in = const_cast<unsigned char *>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = compressed.data();
  stream.avail_out = static_cast<uInt>(compressed.size());
  deflate(&stream, Z_FINISH);
  compressed.resize(stream.total_out);
  deflateEnd(&stream);
  return compressed;
}

/** 600 kB that compress to some 100 kB: several deflate blocks, references further back than one read. */
std::vector<unsigned char>
MakeData()
{
  std::vector<unsigned char> data(600000);
  unsigned int               state = 12345;
  for (std::size_t index = 0; index < data.size(); ++index)
  {
    state = state * 1103515245u + 12345u;
    data[index] = static_cast<unsigned char>(index % 251 < 200 ? (index / 997) % 7 : state >> 24);
  }
  return data;
}

struct StreamCase
{
  const char *               name;
  std::vector<unsigned char> bytes;
  regtool_checks::ByteCount  offset;
  // Whether ISA-L counts a third of the data, all of it, and a byte more.
  std::array<bool, 3> fast;
};
} // namespace

// The checks' inflater gives zlib's answer and words for every stream: ISA-L counts an intact gzip member that
// holds the bytes asked for, anything else (a cut-short or damaged member, one too short for the bytes asked
// for, a second member, a zlib stream) goes to zlib.
TEST(InputChecks, TheFastInflaterGivesZlibsAnswers)
{
  const regtool_test::TemporaryDirectory directory;
  const std::vector<unsigned char>       data = MakeData();
  const std::vector<unsigned char>       member = Compress(data, true);
  const std::vector<unsigned char>       half(data.begin(), data.begin() + data.size() / 2);
  const std::vector<unsigned char>       halfMember = Compress(half, true);
  const auto joined = [](std::vector<unsigned char> first, const std::vector<unsigned char> & second)
  {
    first.insert(first.end(), second.begin(), second.end());
    return first;
  };
  std::vector<unsigned char> damaged = member;
  for (std::size_t index = damaged.size() / 2; index < damaged.size() / 2 + 64; ++index)
  {
    damaged[index] ^= 0x5a;
  }
  std::vector<unsigned char> badChecksum = member;
  badChecksum[badChecksum.size() - 6] ^= 0x01;
  const std::vector<unsigned char> cut(member.begin(), member.begin() + member.size() / 2);
  const std::vector<unsigned char> withoutTrailer(member.begin(), member.end() - 8);

  const StreamCase cases[] = {
    { "one gzip member", member, 0, { true, true, false } },
    { "a gzip member after 352 bytes of header",
      joined(std::vector<unsigned char>(352, 7), member),
      352,
      { true, true, false } },
    { "a member without its trailer", withoutTrailer, 0, { true, true, false } },
    { "a member with a wrong checksum", badChecksum, 0, { true, false, false } },
    { "a cut-short member", cut, 0, { true, false, false } },
    { "a damaged member", damaged, 0, { true, false, false } },
    { "two members", joined(halfMember, halfMember), 0, { true, false, false } },
    { "a zlib stream", Compress(data, false), 0, { false, false, false } },
  };
  for (const StreamCase & stream : cases)
  {
    SCOPED_TRACE(stream.name);
    const std::string path = directory.File("stream.gz");
    std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char *>(stream.bytes.data()), static_cast<std::streamsize>(stream.bytes.size()));
    const regtool_checks::ByteCount wants[] = { data.size() / 3, data.size(), data.size() + 1 };
    for (std::size_t want = 0; want < std::size(wants); ++want)
    {
      const regtool_checks::ByteCount wanted = wants[want];
      std::uint64_t                   counted = 0;
      const bool                      fast = regtool_inflate::inflateGzipMember(path, stream.offset, wanted, counted);
      EXPECT_EQ(fast, stream.fast[want]) << wanted;
      if (fast)
      {
        EXPECT_GE(counted, wanted);
        EXPECT_LE(counted, data.size());
      }
      regtool_checks::ByteCount inflated = 0;
      regtool_checks::ByteCount byZlib = 0;
      const std::string         answer = regtool_checks::inflateCompressedData(path, stream.offset, wanted, inflated);
      const std::string         zlibsAnswer =
        regtool_checks::inflateCompressedDataWithZlib(path, stream.offset, wanted, byZlib);
      EXPECT_EQ(answer, zlibsAnswer) << wanted;
      EXPECT_EQ(inflated >= wanted, byZlib >= wanted) << wanted << ": " << inflated << " against " << byZlib;
      if (byZlib < wanted)
      {
        EXPECT_EQ(inflated, byZlib) << wanted;
      }
    }
  }
}
