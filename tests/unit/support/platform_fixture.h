// Support code against the host platform: one firmware per test, the support library's
// service-table globals pointing at its tables, and at the end of each test a check that
// the platform saw no misuse and that nothing the test allocated is still live.
//
// A test file that links the support archive also defines the frame it references:
//   const IMAGE_FRAME gImageFrame = {};
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/firmware.h"
#include "platform/names.h"
#include "support/image_frame.h"

// Statuses compare by name, so a failure reads "EFI_NOT_FOUND vs EFI_SUCCESS".
#define EXPECT_STATUS(Expected, Actual) \
  EXPECT_EQ(platform::ToString(Actual), platform::ToString(Expected))
#define ASSERT_STATUS(Expected, Actual) \
  ASSERT_EQ(platform::ToString(Actual), platform::ToString(Expected))

class PlatformFixture : public ::testing::Test {
 protected:
  explicit PlatformFixture(platform::FirmwareOptions Options = {}) : Fw(std::move(Options)) {
    gImageHandle = Fw.FirmwareImage();
    gST = Fw.SystemTable();
    gBS = Fw.BootServices();
    gRT = Fw.RuntimeServices();
  }
  ~PlatformFixture() override {
    gImageHandle = nullptr;
    gST = nullptr;
    gBS = nullptr;
    gRT = nullptr;
  }

  void SetUp() override {
    for (const platform::Allocation &Live : Fw.Memory().LiveAllocations()) {
      Baseline.insert(Live.Serial);
    }
  }

  void TearDown() override {
    std::string Faults;
    for (const std::string &Fault : Fw.Faults()) {
      Faults += "\n  " + Fault;
    }
    EXPECT_TRUE(Fw.Faults().empty()) << "platform faults:" << Faults;
    EXPECT_EQ(NewAllocations(), "") << "still live after the test";
  }

  // Pool and page allocations made since the test started and still live, one a line.
  std::string NewAllocations() {
    std::string Report;
    for (const platform::Allocation &Live : Fw.Memory().LiveAllocations()) {
      if (Baseline.count(Live.Serial) == 0) {
        Report += std::to_string(Live.Size) + " bytes (" + (Live.Pages ? "pages" : "pool") +
                  ", allocation " + std::to_string(Live.Serial) + ", " + Live.Owner + ")\n";
      }
    }
    return Report;
  }

  platform::Firmware Fw;
  std::set<UINT64> Baseline;
};
