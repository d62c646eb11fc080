// Where the host-side firmware tests find the AArch64 images of the target
// build, and the message they give when the images are not there.
#pragma once

#include <filesystem>
#include <string>

namespace firmware_test {

// The target preset always builds into build/target of the source tree; the
// host test builds read the images from there.
inline std::filesystem::path TargetImageDir() {
  return std::filesystem::path(FIRMWARE_SOURCE_DIR) / "build" / "target" / "images";
}

inline std::string MissingImageMessage(const std::filesystem::path &Path) {
  return "target image " + Path.string() +
         " is missing: build the target preset first "
         "(cmake --preset target && cmake --build --preset target; ./run test does both)";
}

}  // namespace firmware_test
