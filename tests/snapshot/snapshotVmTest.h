/*
 * The base of the snapshot suites that work on one VM directory.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "snapshotInt.h"
#include "snapshotTestSupport.h"

/* A test on one VM: the directory "vm" in a fresh directory, with the disk library up. */
class SnapshotVmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(library_.initialised());
    vm_ = dir_ / "vm";
    std::filesystem::create_directories(vm_);
  }
  void TearDown() override { snapshotUncommittedUID = 0; }

  std::string In(const std::string &name) const { return vm_ + "/" + name; }

  DiskLibrary library_;
  VmDirectory dir_;
  std::string vm_;
};
