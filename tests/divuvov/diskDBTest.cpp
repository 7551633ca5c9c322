#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "divuVov.h"
#include "log.h"

namespace {

std::vector<std::string> gLogged;

void CollectLine(int, const char *text) {
  gLogged.emplace_back(text);
}

TEST(DiskDBNames, AdapterTypes) {
  struct Case {
    const char *name;
    uint32_t number;
  };
  const Case cases[] = {
      {"ide", 1},       {"BusLogic", 2}, {"LSILOGIC", 3}, {"lsilogic", 3},
      {"legacyorn", 4}, {"scsi", 0},     {"", 0},         {"lsilogicX", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(DivuVov_AdapterTypeFromName(c.name), c.number) << c.name;
  }
  for (uint32_t number = 1; number <= 4; number++) {
    char *name = DivuVov_AdapterTypeName(number);
    EXPECT_EQ(DivuVov_AdapterTypeFromName(name), number);
    free(name);
  }
  char *name = DivuVov_AdapterTypeName(4);
  EXPECT_STREQ(name, "legacyORN");
  free(name);
}

TEST(DiskDBNamesDeathTest, AnAdapterOutsideTheTableHasNoName) {
  EXPECT_DEATH(DivuVov_AdapterTypeName(5), "NOT_REACHED lib/divuvov/diskDB");
  EXPECT_DEATH(DivuVov_AdapterTypeName(0), "NOT_REACHED");
}

TEST(DiskDBNames, CreateTypes) {
  EXPECT_EQ(DivuVov_CreateTypeFromName("monolithicSparse"), 2u);
  EXPECT_EQ(DivuVov_CreateTypeFromName("MONOLITHICSPARSE"), 2u);
  EXPECT_EQ(DivuVov_CreateTypeFromName("vpcFlat"), 20u);
  gLogged.clear();
  Log_SetCallback(CollectLine);
  EXPECT_EQ(DivuVov_CreateTypeFromName("floppy"), 27u);
  Log_SetCallback(nullptr);
  ASSERT_FALSE(gLogged.empty());
  EXPECT_NE(gLogged.back().find("DIVUVOV-LIB   : Unknown type of disk 'floppy'\n"),
            std::string::npos);
}

TEST(DiskDB, WithoutOpenDisksEveryHandleOperationAnswersNotInitialised) {
  char *value = reinterpret_cast<char *>(1);
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_DBGet(nullptr, "adapterType", &value)), DIVUVOV_NOINIT);
  EXPECT_EQ(value, nullptr);
  uint32_t adapter = 0;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_GetAdapterType(nullptr, &adapter)), DIVUVOV_NOINIT);
  int32_t number = 7;
  EXPECT_EQ(DivuVov_ErrorCode(DivuVov_DBGetInt(nullptr, "thinProvisioned", &number, 0)),
            DIVUVOV_NOINIT);
  EXPECT_EQ(number, 7);
  EXPECT_FALSE(DivuVov_IsThinProvisioned(nullptr));
  EXPECT_EQ(DivuVov_DBEnum(nullptr), nullptr);
}

}  // namespace
