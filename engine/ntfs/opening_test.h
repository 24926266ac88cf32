// Opening a source in a test: the reader, the test failing with the reason where there is none.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "engine/ntfs/reader.h"

namespace ntfs {

inline volumeptr mustopen(openedvolume o) {
  EXPECT_NE(o.reader, nullptr) << o.result.message();
  return std::move(o.reader);
}

}  // namespace ntfs
