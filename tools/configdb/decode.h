// configdb --decode: reads a pair of database images, whichever producer made
// them, back into the tool's own description. For images the tool made, building
// the description again gives the same bytes.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace configdb {

// A damaged image: "file: offset: message", the offset being the byte of the file
// that holds (or points to) what is wrong.
class DecodeError : public std::runtime_error {
 public:
  DecodeError(const std::string &File, uint64_t Offset, const std::string &Message);
  uint64_t Offset() const { return Offset_; }

 private:
  uint64_t Offset_;
};

struct ImageFile {
  std::string Name;  // for messages
  std::vector<uint8_t> Bytes;
};

// The description text of both databases. Throws DecodeError.
std::string Decode(const ImageFile &Pei, const ImageFile &Dxe);

}  // namespace configdb
