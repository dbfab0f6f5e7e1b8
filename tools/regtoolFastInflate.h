/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef regtoolFastInflate_h
#define regtoolFastInflate_h

// Counting the bytes of a gzip stream quickly.
//
// The input checks inflate a compressed image in full to learn that it holds all its voxels, before ITK
// inflates it again to read them: ISA-L's inflater does it in about half of zlib's time. It only ever answers
// "the stream holds this many bytes, undamaged"; a stream that it cannot read to the end of those bytes, for
// whatever reason, is left to zlib, whose answer and words the checks keep.

#include <isa-l/igzip_lib.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace regtool_inflate
{
/** Inflates the single gzip member that starts at the given offset of the file, until at least `wanted` bytes
 * came out, and returns true with their number in `inflated`; false, with `inflated` unset, if the data there is
 * not gzip, the member is damaged or its checksum wrong, or it ends before `wanted` bytes. */
inline bool
inflateGzipMember(const std::string & path, std::uint64_t offset, std::uint64_t wanted, std::uint64_t & inflated)
{
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(offset));
  std::vector<std::uint8_t> input(1 << 16);
  std::vector<std::uint8_t> output(1 << 16);
  inflate_state             state;
  isal_inflate_init(&state);
  // The first piece read shows whether the data is gzip; the inflater starts on it.
  file.read(reinterpret_cast<char *>(input.data()), static_cast<std::streamsize>(input.size()));
  state.next_in = input.data();
  state.avail_in = static_cast<std::uint32_t>(file.gcount());
  if (state.avail_in < 2 || input[0] != 0x1f || input[1] != 0x8b)
  {
    return false;
  }
  // The gzip header is read and the trailer's checksum and length are verified where the member ends.
  state.crc_flag = ISAL_GZIP;
  std::uint64_t count = 0;
  while (count < wanted && state.block_state != ISAL_BLOCK_FINISH)
  {
    if (state.avail_in == 0)
    {
      file.read(reinterpret_cast<char *>(input.data()), static_cast<std::streamsize>(input.size()));
      state.next_in = input.data();
      state.avail_in = static_cast<std::uint32_t>(file.gcount());
      if (state.avail_in == 0)
      {
        return false;
      }
    }
    state.next_out = output.data();
    state.avail_out = static_cast<std::uint32_t>(output.size());
    if (isal_inflate(&state) < 0)
    {
      return false;
    }
    count += output.size() - state.avail_out;
  }
  if (count < wanted)
  {
    return false;
  }
  inflated = count;
  return true;
}
} // namespace regtool_inflate

#endif // regtoolFastInflate_h
