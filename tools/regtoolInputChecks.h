/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolInputChecks_h
#define regtoolInputChecks_h

// The checks that regtool makes of its input files before ITK reads them and of what ITK gives back.
//
// ITK's readers trust the files they are given: a FIFO blocks the reader for ever, a NIfTI or MetaImage file
// that is cut short is read without an error (the missing voxels are 0), and a MetaImage header whose size
// overflows the voxel count gives an image whose region is far larger than its buffer. These checks find
// such files first. Each returns what is wrong as a short text ("it is a FIFO, not a regular file"), or an
// empty text when it finds nothing wrong; the caller names the file and ends the run.

#include "itkImageIOBase.h"
#include "metaTypes.h"
#include "regtoolFastInflate.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace regtool_checks
{
using ByteCount = std::uint64_t;

/** What kind of non-regular file the stat result describes. */
inline std::string
describeFileKind(const struct stat & status)
{
  if (S_ISDIR(status.st_mode))
  {
    return "a directory";
  }
  if (S_ISFIFO(status.st_mode))
  {
    return "a FIFO";
  }
  if (S_ISCHR(status.st_mode))
  {
    return "a character device";
  }
  if (S_ISBLK(status.st_mode))
  {
    return "a block device";
  }
  if (S_ISSOCK(status.st_mode))
  {
    return "a socket";
  }
  return "not a file";
}

/** Empty when the path names a regular file (through symbolic links) or nothing at all: a missing file is
 * left to the reader, which names it. */
inline std::string
problemWithFileKind(const std::string & path)
{
  struct stat status;
  if (stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode))
  {
    return std::string();
  }
  return "it is " + describeFileKind(status) + ", not a regular file";
}

/** Multiplies the counts, false when the product does not fit in 64 bits. */
inline bool
multiplyCounts(ByteCount & product, ByteCount factor)
{
  return !__builtin_mul_overflow(product, factor, &product);
}

/** The text that describes a data length shorter than the header says. */
inline std::string
describeShortData(ByteCount expected, ByteCount present, const char * what)
{
  std::ostringstream text;
  text << "it is cut short: its header describes " << expected << " bytes of voxel data, " << what << ' ' << present;
  return text.str();
}

/** The size of a regular file, or of nothing (0) when it cannot be found. */
inline ByteCount
fileSize(const std::string & path)
{
  struct stat status;
  return stat(path.c_str(), &status) == 0 ? static_cast<ByteCount>(status.st_size) : 0;
}

/** Inflates the gzip or zlib stream from the given offset of the file, until `wanted` bytes came out or the
 * stream ends, and counts them in `inflated`; an error text when the stream is damaged. The stream is inflated
 * in small pieces, so that a header which lies about the size costs no memory. */
inline std::string
inflateCompressedDataWithZlib(const std::string & path, ByteCount offset, ByteCount wanted, ByteCount & inflated)
{
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  if (!file)
  {
    return "its compressed data cannot be read";
  }
  z_stream stream{};
  // 15 + 32: a window of 2^15 bytes, and either a gzip or a zlib header, as the data has.
  if (inflateInit2(&stream, 15 + 32) != Z_OK)
  {
    return "its compressed data cannot be inflated (zlib failed to start)";
  }
  std::vector<unsigned char> input(1 << 16);
  std::vector<unsigned char> output(1 << 16);
  inflated = 0;
  int status = Z_OK;
  while (inflated < wanted && status != Z_STREAM_END)
  {
    if (stream.avail_in == 0)
    {
      file.read(reinterpret_cast<char *>(input.data()), static_cast<std::streamsize>(input.size()));
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(file.gcount());
      if (stream.avail_in == 0)
      {
        break;
      }
    }
    stream.next_out = output.data();
    stream.avail_out = static_cast<uInt>(output.size());
    status = inflate(&stream, Z_NO_FLUSH);
    inflated += output.size() - stream.avail_out;
    if (status == Z_STREAM_END && inflated < wanted && (stream.avail_in > 0 || file.peek() != EOF))
    {
      // A gzip file may hold several members, one after the other: go on with the next one.
      inflateReset(&stream);
      status = Z_OK;
    }
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
    {
      const std::string reason = stream.msg != nullptr ? stream.msg : "error " + std::to_string(status);
      inflateEnd(&stream);
      return "its compressed data is damaged (" + reason + ")";
    }
  }
  inflateEnd(&stream);
  return std::string();
}

/** inflateCompressedDataWithZlib's answer, found faster for most compressed images: one intact gzip member, which
 * ISA-L counts in about half of zlib's time. Any other stream, and any that ISA-L cannot read that far, zlib
 * inflates, for its answer and its words. */
inline std::string
inflateCompressedData(const std::string & path, ByteCount offset, ByteCount wanted, ByteCount & inflated)
{
  if (regtool_inflate::inflateGzipMember(path, offset, wanted, inflated))
  {
    return std::string();
  }
  return inflateCompressedDataWithZlib(path, offset, wanted, inflated);
}

/** The compressed voxel data from `dataOffset` of the inflated stream on must hold `dataBytes` bytes. */
inline std::string
problemWithCompressedLength(const std::string & path, ByteCount fileOffset, ByteCount dataOffset, ByteCount dataBytes)
{
  ByteCount         inflated = 0;
  const std::string damage = inflateCompressedData(path, fileOffset, dataOffset + dataBytes, inflated);
  if (!damage.empty())
  {
    return damage;
  }
  if (inflated < dataOffset + dataBytes)
  {
    return describeShortData(dataBytes, inflated > dataOffset ? inflated - dataOffset : 0,
                             "its compressed data inflates to");
  }
  return std::string();
}

/** Reads the first bytes of a file, uncompressed or gzip-compressed (zlib reads both). */
inline std::vector<unsigned char>
readLeadingBytes(const std::string & path, std::size_t count)
{
  std::vector<unsigned char> bytes(count);
  gzFile                     file = gzopen(path.c_str(), "rb");
  if (file == nullptr)
  {
    return {};
  }
  const int read = gzread(file, bytes.data(), static_cast<unsigned int>(count));
  gzclose(file);
  bytes.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
  return bytes;
}

template <typename T>
T
readValue(const std::vector<unsigned char> & bytes, std::size_t position, bool swap)
{
  T             value;
  unsigned char raw[sizeof(T)];
  std::memcpy(raw, bytes.data() + position, sizeof(T));
  if (swap)
  {
    std::reverse(raw, raw + sizeof(T));
  }
  std::memcpy(&value, raw, sizeof(T));
  return value;
}

inline bool
endsWith(const std::string & text, const std::string & ending)
{
  return text.size() >= ending.size() &&
         std::equal(ending.rbegin(), ending.rend(), text.rbegin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

/** A single-file NIfTI-1 or NIfTI-2 image (.nii, .nii.gz): the voxel data that the header describes must be
 * in the file. Headers that are not NIfTI are left to the reader. */
inline std::string
problemWithNiftiLength(const std::string & path, bool compressed)
{
  const auto header = readLeadingBytes(path, 540);
  if (compressed && header.size() < 348)
  {
    // gzip data that ends before a whole NIfTI header came out of it; anything else is left to the reader.
    std::ifstream     file(path, std::ios::binary);
    const std::string magic{ static_cast<char>(file.get()), static_cast<char>(file.get()) };
    if (magic == "\x1f\x8b")
    {
      return "it is cut short: its compressed data ends within the NIfTI header";
    }
  }
  if (header.size() < 4)
  {
    return std::string();
  }
  const auto   size = readValue<std::int32_t>(header, 0, false);
  const bool   swap = size == 0x5C010000 || size == 0x1C020000; // 348 or 540, other byte order
  const auto   headerSize = readValue<std::int32_t>(header, 0, swap);
  std::int64_t dims[8] = {};
  int          bitsPerVoxel = 0;
  double       dataOffset = 0.0;
  if (headerSize == 348 && header.size() >= 348 && std::memcmp(header.data() + 344, "n+1", 4) == 0)
  {
    for (unsigned int i = 0; i < 8; ++i)
    {
      dims[i] = readValue<std::int16_t>(header, 40 + 2 * i, swap);
    }
    bitsPerVoxel = readValue<std::int16_t>(header, 72, swap);
    dataOffset = readValue<float>(header, 108, swap);
  }
  else if (headerSize == 540 && header.size() >= 540 && std::memcmp(header.data() + 4, "n+2", 4) == 0)
  {
    for (unsigned int i = 0; i < 8; ++i)
    {
      dims[i] = readValue<std::int64_t>(header, 16 + 8 * i, swap);
    }
    bitsPerVoxel = readValue<std::int16_t>(header, 14, swap);
    dataOffset = static_cast<double>(readValue<std::int64_t>(header, 168, swap));
  }
  else
  {
    return std::string(); // not a single-file NIfTI header: the reader decides
  }
  if (dims[0] < 1 || dims[0] > 7 || bitsPerVoxel <= 0 || !std::isfinite(dataOffset))
  {
    return std::string();
  }
  ByteCount voxelBits = static_cast<ByteCount>(bitsPerVoxel);
  for (std::int64_t axis = 1; axis <= dims[0]; ++axis)
  {
    // The NIfTI library reads a size below 1 as 1.
    if (!multiplyCounts(voxelBits, static_cast<ByteCount>(std::max<std::int64_t>(dims[axis], 1))))
    {
      return "its header's image size overflows the voxel count";
    }
  }
  const ByteCount dataBytes = voxelBits / 8 + (voxelBits % 8 != 0 ? 1 : 0);
  const ByteCount offset =
    dataOffset < headerSize ? static_cast<ByteCount>(headerSize + 4) : static_cast<ByteCount>(dataOffset);
  if (compressed)
  {
    return problemWithCompressedLength(path, 0, offset, dataBytes);
  }
  const ByteCount present = fileSize(path);
  if (present < offset + dataBytes)
  {
    return describeShortData(dataBytes, present > offset ? present - offset : 0, "the file holds");
  }
  return std::string();
}

/** The value of a MetaImage header line "Key = Value", with the spaces around both removed. */
inline bool
splitMetaLine(const std::string & line, std::string & key, std::string & value)
{
  const auto equal = line.find('=');
  if (equal == std::string::npos)
  {
    return false;
  }
  const auto trim = [](const std::string & text)
  {
    const auto first = text.find_first_not_of(" \t\r");
    const auto last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
  };
  key = trim(line.substr(0, equal));
  value = trim(line.substr(equal + 1));
  return true;
}

/** A MetaImage (.mha, .mhd): its data file must be a regular file, and hold the voxel data that the header
 * describes (compressed data must inflate to it). Data spread over a list or a pattern of files is left to
 * the reader, as is a header that the reader will refuse anyway. */
inline std::string
problemWithMetaImage(const std::string & path)
{
  std::ifstream          file(path, std::ios::binary);
  std::string            line;
  std::string            key;
  std::string            value;
  std::string            dataFile;
  std::vector<ByteCount> dims;
  ByteCount              channels = 1;
  ByteCount              elementSize = 0;
  long long              headerSize = 0;
  bool                   compressed = false;
  long long              compressedSize = -1;
  ByteCount              headerEnd = 0;
  for (unsigned int count = 0; count < 1000 && std::getline(file, line); ++count)
  {
    if (!splitMetaLine(line, key, value))
    {
      continue;
    }
    std::istringstream values(value);
    if (key == "DimSize")
    {
      ByteCount dim = 0;
      while (values >> dim)
      {
        dims.push_back(dim);
      }
    }
    else if (key == "ElementNumberOfChannels")
    {
      values >> channels;
    }
    else if (key == "ElementType")
    {
      for (std::size_t type = 0; type < MET_NUM_VALUE_TYPES; ++type)
      {
        if (value == MET_ValueTypeName[type])
        {
          elementSize = MET_ValueTypeSize[type];
        }
      }
    }
    else if (key == "HeaderSize")
    {
      values >> headerSize;
    }
    else if (key == "CompressedData")
    {
      compressed = value == "True" || value == "true";
    }
    else if (key == "CompressedDataSize")
    {
      values >> compressedSize;
    }
    else if (key == "ElementDataFile")
    {
      dataFile = value;
      headerEnd = static_cast<ByteCount>(file.tellg());
      break;
    }
  }
  if (dataFile.empty() || dataFile == "LIST" || dataFile.find(' ') != std::string::npos ||
      dataFile.find('%') != std::string::npos || dims.empty() || elementSize == 0)
  {
    return std::string();
  }

  std::string dataPath = path;
  ByteCount   offset = headerEnd + static_cast<ByteCount>(std::max(headerSize, 0LL));
  if (dataFile != "LOCAL")
  {
    const auto slash = path.rfind('/');
    dataPath = dataFile[0] == '/' || slash == std::string::npos ? dataFile : path.substr(0, slash + 1) + dataFile;
    const std::string kind = problemWithFileKind(dataPath);
    if (!kind.empty())
    {
      return "its data file \"" + dataPath + "\" is" + kind.substr(std::strlen("it is"));
    }
    struct stat status;
    if (stat(dataPath.c_str(), &status) != 0)
    {
      return "its data file \"" + dataPath + "\" cannot be found (" + std::strerror(errno) + ")";
    }
    offset = static_cast<ByteCount>(std::max(headerSize, 0LL));
  }

  ByteCount dataBytes = elementSize;
  if (!multiplyCounts(dataBytes, channels))
  {
    return "its header's image size overflows the voxel count";
  }
  for (const ByteCount dim : dims)
  {
    if (!multiplyCounts(dataBytes, dim))
    {
      return "its header's image size overflows the voxel count";
    }
  }
  const ByteCount present = fileSize(dataPath);
  if (compressed)
  {
    if (compressedSize > 0 && present < offset + static_cast<ByteCount>(compressedSize))
    {
      std::ostringstream text;
      text << "it is cut short: its header describes " << compressedSize << " bytes of compressed data, the file holds "
           << (present > offset ? present - offset : 0);
      return text.str();
    }
    return problemWithCompressedLength(dataPath, offset, 0, dataBytes);
  }
  if (headerSize == -1)
  {
    offset = 0; // the data are the last bytes of the file
  }
  if (present < offset + dataBytes)
  {
    return describeShortData(dataBytes, present > offset ? present - offset : 0, "the file holds");
  }
  return std::string();
}

/** Everything that can be told of an input file before ITK opens it: that it is a regular file, and for
 * NIfTI and MetaImage files that the voxel data the header describes is all there. */
inline std::string
problemWithInputFile(const std::string & path)
{
  std::string problem = problemWithFileKind(path);
  if (!problem.empty() || fileSize(path) == 0)
  {
    return problem;
  }
  if (endsWith(path, ".nii"))
  {
    return problemWithNiftiLength(path, false);
  }
  if (endsWith(path, ".nii.gz"))
  {
    return problemWithNiftiLength(path, true);
  }
  if (endsWith(path, ".mha") || endsWith(path, ".mhd"))
  {
    return problemWithMetaImage(path);
  }
  return std::string();
}

/** What ITK's reader gave back: the buffer must hold every voxel of the image's region (a voxel count that
 * wrapped around gives a huge region over an empty buffer). */
template <typename TImage>
std::string
problemWithImageBuffer(const TImage & image)
{
  const auto & size = image.GetBufferedRegion().GetSize();
  ByteCount    voxels = 1;
  bool         fits = true;
  for (unsigned int axis = 0; axis < TImage::ImageDimension; ++axis)
  {
    fits = fits && multiplyCounts(voxels, size[axis]);
  }
  const auto *    container = image.GetPixelContainer();
  const ByteCount buffered = container != nullptr ? static_cast<ByteCount>(container->Size()) : 0;
  if (!fits || buffered < voxels || image.GetBufferPointer() == nullptr)
  {
    std::ostringstream text;
    text << "the reader gave a buffer of " << buffered << " voxels for an image of " << size[0];
    for (unsigned int axis = 1; axis < TImage::ImageDimension; ++axis)
    {
      text << " x " << size[axis];
    }
    text << " voxels";
    return text.str();
  }
  return std::string();
}

/** The voxels that problemWithVoxelValues() looks at in one pass before it looks for the first of them. */
constexpr ByteCount VoxelBlockLength = 4096;

/** Whether every value from first to last is finite. For floats, from the exponent bits alone: the loop has no
 * early exit, so the compiler makes it one pass of vector instructions. */
inline bool
blockHoldsOnlyFiniteValues(const float * first, const float * last)
{
  constexpr std::uint32_t exponent = 0x7f800000u; // all ones: an infinity or not a number
  std::uint32_t           nonFinite = 0;
  for (; first != last; ++first)
  {
    std::uint32_t bits;
    std::memcpy(&bits, first, sizeof(bits));
    nonFinite |= static_cast<std::uint32_t>((bits & exponent) == exponent);
  }
  return nonFinite == 0;
}

template <typename TValue>
bool
blockHoldsOnlyFiniteValues(const TValue * first, const TValue * last)
{
  return std::all_of(first, last, [](TValue value) { return std::isfinite(value); });
}

/** Every voxel must be a finite number: a NaN or an infinity would go on through the similarity metric, whose
 * histogram turns each value into a bin number, and a NaN has none. */
template <typename TImage>
std::string
problemWithVoxelValues(const TImage & image)
{
  const auto *    buffer = image.GetBufferPointer();
  const ByteCount count = image.GetBufferedRegion().GetNumberOfPixels();
  for (ByteCount first = 0; first < count; first += VoxelBlockLength)
  {
    const ByteCount last = std::min(count, first + VoxelBlockLength);
    if (blockHoldsOnlyFiniteValues(buffer + first, buffer + last))
    {
      continue;
    }
    for (ByteCount offset = first; offset < last; ++offset)
    {
      if (!std::isfinite(buffer[offset]))
      {
        const auto         index = image.ComputeIndex(static_cast<typename TImage::OffsetValueType>(offset));
        std::ostringstream text;
        text << "its voxel " << index << " is " << buffer[offset] << ", not a finite number";
        return text.str();
      }
    }
  }
  return std::string();
}

/** Every parameter of a transform must be a finite number, or every point it maps would be lost. */
template <typename TTransform>
std::string
problemWithTransformParameters(const TTransform & transform)
{
  const auto describe = [](const char * kind, const auto & parameters)
  {
    for (unsigned int i = 0; i < parameters.Size(); ++i)
    {
      if (!std::isfinite(parameters[i]))
      {
        std::ostringstream text;
        text << "its " << kind << ' ' << i << " is " << parameters[i] << ", not a finite number";
        return text.str();
      }
    }
    return std::string();
  };
  const std::string problem = describe("parameter", transform.GetParameters());
  return problem.empty() ? describe("fixed parameter", transform.GetFixedParameters()) : problem;
}
} // namespace regtool_checks

#endif // regtoolInputChecks_h
