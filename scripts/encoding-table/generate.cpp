/*
 * Writes the encoding table of the Unicode layer (lib/unicode/unicodeEncodingTable.cpp).
 *
 * The rows, their order, preferred names, Windows code pages and supported flags are fixed
 * here; the names of each row are the character set's registered names and the names ICU's
 * converter alias table gives it, taken from the ICU library this program is linked with.
 * Run it through scripts/generate-encoding-table.
 */
#include <unicode/ucnv.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kEncodingCount = 324;
constexpr size_t kMaximumNames = 20;

const char *const kPreferredNames[kEncodingCount] = {
    "UTF-8",                                        // 0
    "UTF-16LE",                                     // 1
    "UTF-16BE",                                     // 2
    "UTF-16",                                       // 3
    "UTF-32LE",                                     // 4
    "UTF-32BE",                                     // 5
    "UTF-32",                                       // 6
    "ASCII",                                        // 7
    "ISO-8859-1",                                   // 8
    "ISO-8859-2",                                   // 9
    "ISO-8859-3",                                   // 10
    "ISO-8859-4",                                   // 11
    "ISO-8859-5",                                   // 12
    "ISO-8859-6",                                   // 13
    "ISO-8859-7",                                   // 14
    "ISO-8859-8",                                   // 15
    "ISO-8859-9",                                   // 16
    "ISO-8859-10",                                  // 17
    "ISO-8859-13",                                  // 18
    "ISO-8859-14",                                  // 19
    "ISO-8859-15",                                  // 20
    "GB18030",                                      // 21
    "Big5",                                         // 22
    "Big5-HKSCS",                                   // 23
    "GBK",                                          // 24
    "GB2312",                                       // 25
    "ISO-2022-CN",                                  // 26
    "Shift_JIS",                                    // 27
    "EUC-JP",                                       // 28
    "ISO-2022-JP",                                  // 29
    "ISO-2022-JP-1",                                // 30
    "ISO-2022-JP-2",                                // 31
    "ISO-2022-KR",                                  // 32
    "windows-1250",                                 // 33
    "windows-1251",                                 // 34
    "windows-1252",                                 // 35
    "windows-1253",                                 // 36
    "windows-1254",                                 // 37
    "windows-1255",                                 // 38
    "windows-1256",                                 // 39
    "windows-1257",                                 // 40
    "windows-1258",                                 // 41
    "ISO_6937-2-add",                               // 42
    "JIS_X0201",                                    // 43
    "JIS_Encoding",                                 // 44
    "Extended_UNIX_Code_Fixed_Width_for_Japanese",  // 45
    "BS_4730",                                      // 46
    "SEN_850200_C",                                 // 47
    "IT",                                           // 48
    "ES",                                           // 49
    "DIN_66003",                                    // 50
    "NS_4551-1",                                    // 51
    "NF_Z_62-010",                                  // 52
    "ISO-10646-UTF-1",                              // 53
    "ISO_646.basic:1983",                           // 54
    "INVARIANT",                                    // 55
    "ISO_646.irv:1983",                             // 56
    "NATS-SEFI",                                    // 57
    "NATS-SEFI-ADD",                                // 58
    "NATS-DANO",                                    // 59
    "NATS-DANO-ADD",                                // 60
    "SEN_850200_B",                                 // 61
    "KS_C_5601-1987",                               // 62
    "JIS_C6220-1969-jp",                            // 63
    "JIS_C6220-1969-ro",                            // 64
    "PT",                                           // 65
    "greek7-old",                                   // 66
    "latin-greek",                                  // 67
    "NF_Z_62-010_(1973)",                           // 68
    "Latin-greek-1",                                // 69
    "ISO_5427",                                     // 70
    "JIS_C6226-1978",                               // 71
    "BS_viewdata",                                  // 72
    "INIS",                                         // 73
    "INIS-8",                                       // 74
    "INIS-cyrillic",                                // 75
    "ISO_5427:1981",                                // 76
    "ISO_5428:1980",                                // 77
    "GB_1988-80",                                   // 78
    "GB_2312-80",                                   // 79
    "NS_4551-2",                                    // 80
    "videotex-suppl",                               // 81
    "PT2",                                          // 82
    "ES2",                                          // 83
    "MSZ_7795.3",                                   // 84
    "JIS_C6226-1983",                               // 85
    "greek7",                                       // 86
    "ASMO_449",                                     // 87
    "iso-ir-90",                                    // 88
    "JIS_C6229-1984-a",                             // 89
    "JIS_C6229-1984-b",                             // 90
    "JIS_C6229-1984-b-add",                         // 91
    "JIS_C6229-1984-hand",                          // 92
    "JIS_C6229-1984-hand-add",                      // 93
    "JIS_C6229-1984-kana",                          // 94
    "ISO_2033-1983",                                // 95
    "ANSI_X3.110-1983",                             // 96
    "T.61-7bit",                                    // 97
    "T.61-8bit",                                    // 98
    "ECMA-cyrillic",                                // 99
    "CSA_Z243.4-1985-1",                            // 100
    "CSA_Z243.4-1985-2",                            // 101
    "CSA_Z243.4-1985-gr",                           // 102
    "ISO-8859-6-E",                                 // 103
    "ISO-8859-6-I",                                 // 104
    "T.101-G2",                                     // 105
    "ISO-8859-8-E",                                 // 106
    "ISO-8859-8-I",                                 // 107
    "CSN_369103",                                   // 108
    "JUS_I.B1.002",                                 // 109
    "IEC_P27-1",                                    // 110
    "JUS_I.B1.003-serb",                            // 111
    "JUS_I.B1.003-mac",                             // 112
    "greek-ccitt",                                  // 113
    "NC_NC00-10:81",                                // 114
    "ISO_6937-2-25",                                // 115
    "GOST_19768-74",                                // 116
    "ISO_8859-supp",                                // 117
    "ISO_10367-box",                                // 118
    "latin-lap",                                    // 119
    "JIS_X0212-1990",                               // 120
    "DS_2089",                                      // 121
    "us-dk",                                        // 122
    "dk-us",                                        // 123
    "KSC5636",                                      // 124
    "UNICODE-1-1-UTF-7",                            // 125
    "ISO-2022-CN-EXT",                              // 126
    "ISO-8859-16",                                  // 127
    "OSD_EBCDIC_DF04_15",                           // 128
    "OSD_EBCDIC_DF03_IRV",                          // 129
    "OSD_EBCDIC_DF04_1",                            // 130
    "ISO-11548-1",                                  // 131
    "KZ-1048",                                      // 132
    "ISO-10646-UCS-2",                              // 133
    "ISO-10646-UCS-4",                              // 134
    "ISO-10646-UCS-Basic",                          // 135
    "ISO-10646-Unicode-Latin1",                     // 136
    "ISO-10646-J-1",                                // 137
    "ISO-Unicode-IBM-1261",                         // 138
    "ISO-Unicode-IBM-1268",                         // 139
    "ISO-Unicode-IBM-1276",                         // 140
    "ISO-Unicode-IBM-1264",                         // 141
    "ISO-Unicode-IBM-1265",                         // 142
    "UNICODE-1-1",                                  // 143
    "SCSU",                                         // 144
    "UTF-7",                                        // 145
    "CESU-8",                                       // 146
    "BOCU-1",                                       // 147
    "ISO-8859-1-Windows-3.0-Latin-1",               // 148
    "ISO-8859-1-Windows-3.1-Latin-1",               // 149
    "ISO-8859-2-Windows-Latin-2",                   // 150
    "ISO-8859-9-Windows-Latin-5",                   // 151
    "hp-roman8",                                    // 152
    "Adobe-Standard-Encoding",                      // 153
    "Ventura-US",                                   // 154
    "Ventura-International",                        // 155
    "DEC-MCS",                                      // 156
    "IBM850",                                       // 157
    "PC8-Danish-Norwegian",                         // 158
    "IBM862",                                       // 159
    "PC8-Turkish",                                  // 160
    "IBM-Symbols",                                  // 161
    "IBM-Thai",                                     // 162
    "HP-Legal",                                     // 163
    "HP-Pi-font",                                   // 164
    "HP-Math8",                                     // 165
    "Adobe-Symbol-Encoding",                        // 166
    "HP-DeskTop",                                   // 167
    "Ventura-Math",                                 // 168
    "Microsoft-Publishing",                         // 169
    "Windows-31J",                                  // 170
    "macintosh",                                    // 171
    "IBM037",                                       // 172
    "IBM038",                                       // 173
    "IBM273",                                       // 174
    "IBM274",                                       // 175
    "IBM275",                                       // 176
    "IBM277",                                       // 177
    "IBM278",                                       // 178
    "IBM280",                                       // 179
    "IBM281",                                       // 180
    "IBM284",                                       // 181
    "IBM285",                                       // 182
    "IBM290",                                       // 183
    "IBM297",                                       // 184
    "IBM420",                                       // 185
    "IBM423",                                       // 186
    "IBM424",                                       // 187
    "IBM437",                                       // 188
    "IBM500",                                       // 189
    "IBM851",                                       // 190
    "IBM852",                                       // 191
    "IBM855",                                       // 192
    "IBM857",                                       // 193
    "IBM860",                                       // 194
    "IBM861",                                       // 195
    "IBM863",                                       // 196
    "IBM864",                                       // 197
    "IBM865",                                       // 198
    "IBM868",                                       // 199
    "IBM869",                                       // 200
    "IBM870",                                       // 201
    "IBM871",                                       // 202
    "IBM880",                                       // 203
    "IBM891",                                       // 204
    "IBM903",                                       // 205
    "IBM904",                                       // 206
    "IBM905",                                       // 207
    "IBM918",                                       // 208
    "IBM1026",                                      // 209
    "EBCDIC-AT-DE",                                 // 210
    "EBCDIC-AT-DE-A",                               // 211
    "EBCDIC-CA-FR",                                 // 212
    "EBCDIC-DK-NO",                                 // 213
    "EBCDIC-DK-NO-A",                               // 214
    "EBCDIC-FI-SE",                                 // 215
    "EBCDIC-FI-SE-A",                               // 216
    "EBCDIC-FR",                                    // 217
    "EBCDIC-IT",                                    // 218
    "EBCDIC-PT",                                    // 219
    "EBCDIC-ES",                                    // 220
    "EBCDIC-ES-A",                                  // 221
    "EBCDIC-ES-S",                                  // 222
    "EBCDIC-UK",                                    // 223
    "EBCDIC-US",                                    // 224
    "UNKNOWN-8BIT",                                 // 225
    "MNEMONIC",                                     // 226
    "MNEM",                                         // 227
    "VISCII",                                       // 228
    "VIQR",                                         // 229
    "KOI8-R",                                       // 230
    "HZ-GB-2312",                                   // 231
    "IBM866",                                       // 232
    "IBM775",                                       // 233
    "KOI8-U",                                       // 234
    "IBM00858",                                     // 235
    "IBM00924",                                     // 236
    "IBM01140",                                     // 237
    "IBM01141",                                     // 238
    "IBM01142",                                     // 239
    "IBM01143",                                     // 240
    "IBM01144",                                     // 241
    "IBM01145",                                     // 242
    "IBM01146",                                     // 243
    "IBM01147",                                     // 244
    "IBM01148",                                     // 245
    "IBM01149",                                     // 246
    "IBM1047",                                      // 247
    "PTCP154",                                      // 248
    "Amiga-1251",                                   // 249
    "KOI7-switched",                                // 250
    "BRF",                                          // 251
    "TSCII",                                        // 252
    "TIS-620",                                      // 253
    "Windows-709",                                  // 254
    "Windows-710",                                  // 255
    "Windows-720",                                  // 256
    "Windows-737",                                  // 257
    "cp875",                                        // 258
    "Windows-1361",                                 // 259
    "Windows-10000",                                // 260
    "Windows-10001",                                // 261
    "Windows-10002",                                // 262
    "Windows-10003",                                // 263
    "Windows-10004",                                // 264
    "Windows-10005",                                // 265
    "Windows-10006",                                // 266
    "Windows-10007",                                // 267
    "Windows-10008",                                // 268
    "Windows-10010",                                // 269
    "Windows-10017",                                // 270
    "Windows-10021",                                // 271
    "Windows-10029",                                // 272
    "Windows-10079",                                // 273
    "Windows-10081",                                // 274
    "Windows-10082",                                // 275
    "Windows-20000",                                // 276
    "Windows-20001",                                // 277
    "Windows-20002",                                // 278
    "Windows-20003",                                // 279
    "Windows-20004",                                // 280
    "Windows-20005",                                // 281
    "Windows-20105",                                // 282
    "Windows-20106",                                // 283
    "Windows-20107",                                // 284
    "Windows-20108",                                // 285
    "Windows-20269",                                // 286
    "Windows-20833",                                // 287
    "Windows-20949",                                // 288
    "cp1025",                                       // 289
    "Windows-21027",                                // 290
    "Windows-29001",                                // 291
    "iso-8859-8-i",                                 // 292
    "csISO2022JP",                                  // 293
    "ISO-2022-JP",                                  // 294
    "Windows-50229",                                // 295
    "Windows-50930",                                // 296
    "Windows-50931",                                // 297
    "Windows-50933",                                // 298
    "Windows-50935",                                // 299
    "Windows-50936",                                // 300
    "Windows-50937",                                // 301
    "Windows-50939",                                // 302
    "EUC-CN",                                       // 303
    "Windows-51950",                                // 304
    "Windows-57002",                                // 305
    "Windows-57003",                                // 306
    "Windows-57004",                                // 307
    "Windows-57005",                                // 308
    "Windows-57006",                                // 309
    "Windows-57007",                                // 310
    "Windows-57008",                                // 311
    "Windows-57009",                                // 312
    "Windows-57010",                                // 313
    "Windows-57011",                                // 314
    "ibm-813_P100-1995",                            // 315
    "ibm-943_P130-1999",                            // 316
    "ibm-33722_P12A_P12A-2004_U2",                  // 317
    "windows-949-2000",                             // 318
    "ibm-1363_P11B-1998",                           // 319
    "ibm-1386",                                     // 320
    "ibm-1373_P100-2002",                           // 321
    "ibm-5471_P100-2006",                           // 322
    "ibm-874",                                      // 323
};

// Windows code-page identifiers of the character sets that have one.
const std::map<int, int> kWindowsCodePages = {
    {0, 65001},   {1, 1200},    {2, 1201},    {4, 12000},   {5, 12001},   {7, 20127},
    {8, 28591},   {9, 28592},   {10, 28593},  {11, 28594},  {12, 28595},  {13, 28596},
    {14, 28597},  {15, 28598},  {16, 28599},  {18, 28603},  {20, 28605},  {21, 54936},
    {22, 950},    {24, 936},    {25, 20936},  {27, 932},    {28, 51932},  {29, 50220},
    {32, 50225},  {33, 1250},   {34, 1251},   {35, 1252},   {36, 1253},   {37, 1254},
    {38, 1255},   {39, 1256},   {40, 1257},   {41, 1258},   {62, 949},    {107, 38598},
    {145, 65000}, {157, 850},   {159, 862},   {162, 20838}, {170, 932},   {171, 10000},
    {172, 37},    {174, 20273}, {177, 20277}, {178, 20278}, {179, 20280}, {181, 20284},
    {182, 20285}, {183, 20290}, {184, 20297}, {185, 20420}, {186, 20423}, {187, 20424},
    {188, 437},   {189, 500},   {191, 852},   {192, 855},   {193, 857},   {194, 860},
    {195, 861},   {196, 863},   {197, 864},   {198, 865},   {200, 869},   {201, 870},
    {202, 20871}, {203, 20880}, {207, 20905}, {209, 1026},  {230, 20866}, {231, 52936},
    {232, 866},   {233, 775},   {234, 21866}, {235, 858},   {236, 20924}, {237, 1140},
    {238, 1141},  {239, 1142},  {240, 1143},  {241, 1144},  {242, 1145},  {243, 1146},
    {244, 1147},  {245, 1148},  {246, 1149},  {247, 1047},  {253, 874},   {254, 709},
    {255, 710},   {256, 720},   {257, 737},   {258, 875},   {259, 1361},  {260, 10000},
    {261, 10001}, {262, 10002}, {263, 10003}, {264, 10004}, {265, 10005}, {266, 10006},
    {267, 10007}, {268, 10008}, {269, 10010}, {270, 10017}, {271, 10021}, {272, 10029},
    {273, 10079}, {274, 10081}, {275, 10082}, {276, 20000}, {277, 20001}, {278, 20002},
    {279, 20003}, {280, 20004}, {281, 20005}, {282, 20105}, {283, 20106}, {284, 20107},
    {285, 20108}, {286, 20269}, {287, 20833}, {288, 20949}, {289, 21025}, {290, 21027},
    {291, 29001}, {292, 38598}, {293, 50221}, {294, 50222}, {295, 50229}, {296, 50930},
    {297, 50931}, {298, 50933}, {299, 50935}, {300, 50936}, {301, 50937}, {302, 50939},
    {303, 51936}, {304, 51950}, {305, 57002}, {306, 57003}, {307, 57004}, {308, 57005},
    {309, 57006}, {310, 57007}, {311, 57008}, {312, 57009}, {313, 57010}, {314, 57011},
    {318, 949},   {321, 950},
};

// The second row of 13: ASMO-708, a name of ISO-8859-6 with a code page of its own.
constexpr const char kAsmoName[] = "ASMO-708";
constexpr int kAsmoCodePage = 708;

const std::set<int> kSupported = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,
    19,  20,  22,  24,  27,  29,  33,  34,  35,  36,  37,  38,  39,  40,  41,  56,  62,  103, 104,
    106, 107, 133, 134, 144, 145, 146, 147, 157, 159, 170, 188, 191, 193, 231, 232, 233, 235, 253,
    256, 257, 293, 305, 306, 307, 308, 309, 310, 311, 312, 313, 314, 316, 318, 319, 320, 321, 323,
};

// Rows whose names are fixed rather than taken from ICU, with the preferred name's index.
struct FixedRow {
  int encoding;
  int preferred;
  std::vector<std::string> names;
};
const std::vector<FixedRow> kFixedRows = {
    {7,
     4,
     {"ANSI_X3.4-1968", "iso-ir-6", "ANSI_X3.4-1986", "ISO_646.irv:1991", "ASCII", "ISO646-US",
      "US-ASCII", "us", "IBM367", "cp367", "csASCII", "646", "ascii7"}},
    {8,
     3,
     {"ISO_8859-1:1987", "iso-ir-100", "ISO_8859-1", "ISO-8859-1", "latin1", "l1", "IBM819",
      "CP819", "csISOLatin1", "8859_1", "819"}},
    {0,
     0,
     {"UTF-8", "ibm-1208", "ibm-1209", "ibm-5304", "ibm-5305", "ibm-13496", "ibm-13497",
      "ibm-17592", "ibm-17593", "cp1208"}},
};

// Row order: encoding numbers, first row first; -13 marks the ASMO-708 row.
std::vector<int> RowOrder() {
  std::vector<int> order = {7,  8,  9,  10, 11, 12, 13, -13, 14, 315,
                            15, 16, 17, 42, 43, 44, 27, 316, 28, 317};
  auto range = [&order](int first, int last) {
    for (int encoding = first; encoding <= last; encoding++) order.push_back(encoding);
  };
  range(45, 62);
  order.insert(order.end(), {318, 319, 32, 29, 30, 31});
  range(63, 125);
  order.insert(order.end(), {26, 126, 0, 18, 19, 20, 323, 127, 24, 320, 21});
  range(128, 145);
  order.insert(order.end(), {2, 1, 3, 146, 6, 5, 4});
  range(147, 170);
  order.insert(order.end(), {25, 22, 321});
  range(171, 246);
  order.insert(order.end(), {23, 322});
  range(247, 252);
  range(33, 41);
  range(253, 314);
  return order;
}

std::string Normalize(const std::string &name) {
  std::string result;
  for (unsigned char c : name) {
    if (isalnum(c)) result.push_back(static_cast<char>(tolower(c)));
  }
  return result;
}

// The names ICU knows for the converter a name stands for: registered (IANA) names first, then
// the converter's other aliases.
std::vector<std::string> IcuNames(const char *name) {
  std::vector<std::string> names;
  UErrorCode status = U_ZERO_ERROR;
  UEnumeration *standard = ucnv_openStandardNames(name, "IANA", &status);
  if (U_SUCCESS(status) && standard != nullptr) {
    const char *alias;
    while ((alias = uenum_next(standard, nullptr, &status)) != nullptr && U_SUCCESS(status)) {
      names.push_back(alias);
    }
    uenum_close(standard);
  }
  status = U_ZERO_ERROR;
  int count = ucnv_countAliases(name, &status);
  for (int index = 0; U_SUCCESS(status) && index < count; index++) {
    const char *alias = ucnv_getAlias(name, static_cast<uint16_t>(index), &status);
    if (U_SUCCESS(status) && alias != nullptr) names.push_back(alias);
  }
  return names;
}

std::string Quote(const std::string &text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  return quoted + "\"";
}

}  // namespace

int main() {
  std::vector<int> order = RowOrder();
  if (order.size() != 325) {
    fprintf(stderr, "row order has %zu rows\n", order.size());
    return 1;
  }
  // Preferred names belong to their own rows only.
  std::set<std::string> preferredNormalized;
  for (int encoding = 0; encoding < kEncodingCount; encoding++) {
    preferredNormalized.insert(Normalize(kPreferredNames[encoding]));
  }
  preferredNormalized.insert(Normalize(kAsmoName));

  std::set<std::string> taken;  // normalised names given to earlier rows
  printf("// Generated by scripts/generate-encoding-table from ICU %s; do not edit.\n",
         U_ICU_VERSION);
  printf("#include \"unicodeEncodingTable.h\"\n\n");
  printf("const UnicodeEncodingRow kUnicodeEncodingTable[kUnicodeEncodingRows] = {\n");
  int codePageRows = 0;
  int supportedRows = 0;
  for (int entry : order) {
    bool asmo = entry == -13;
    int encoding = asmo ? 13 : entry;
    std::string preferredName = asmo ? kAsmoName : kPreferredNames[encoding];
    std::vector<std::string> names;
    int preferred = -1;
    const FixedRow *fixed = nullptr;
    for (const FixedRow &row : kFixedRows) {
      if (row.encoding == encoding) fixed = &row;
    }
    if (fixed != nullptr) {
      names = fixed->names;
      preferred = fixed->preferred;
    } else {
      std::set<std::string> seen;
      for (const std::string &name : IcuNames(preferredName.c_str())) {
        std::string normalized = Normalize(name);
        if (name == preferredName) {
          if (preferred < 0 && names.size() < kMaximumNames) {
            preferred = static_cast<int>(names.size());
            names.push_back(name);
            seen.insert(normalized);
          }
          continue;
        }
        if (normalized.empty() || seen.count(normalized) != 0 || taken.count(normalized) != 0 ||
            preferredNormalized.count(normalized) != 0 || names.size() >= kMaximumNames - 1) {
          continue;
        }
        seen.insert(normalized);
        names.push_back(name);
      }
      if (preferred < 0) {
        names.insert(names.begin(), preferredName);
        preferred = 0;
        if (names.size() > kMaximumNames) names.resize(kMaximumNames);
      }
    }
    for (const std::string &name : names) {
      if (name != preferredName) taken.insert(Normalize(name));
    }
    int codePage = -1;
    if (asmo) {
      codePage = kAsmoCodePage;
    } else if (auto found = kWindowsCodePages.find(encoding); found != kWindowsCodePages.end()) {
      codePage = found->second;
    }
    bool supported = kSupported.count(encoding) != 0;
    codePageRows += codePage != -1;
    supportedRows += supported;
    printf("    {%d, %d, %s, %d, {", codePage, encoding, supported ? "true" : "false", preferred);
    for (const std::string &name : names) printf("%s, ", Quote(name).c_str());
    printf("nullptr}},\n");
  }
  printf("};\n");
  fprintf(stderr, "rows with a code page: %d, supported rows: %d\n", codePageRows, supportedRows);
  return 0;
}
