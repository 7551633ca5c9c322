/*
 * The text form of key locators: "ostrel:key/" and the locator body, every field value escaped.
 */
#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base64.h"
#include "crypto.h"
#include "cryptoDict.h"
#include "cryptoKey.h"
#include "keyLocator.h"
#include "keyLocatorInt.h"
#include "panic.h"

namespace {

// Turns locator trees into text and back. WriteBody puts down a type word and '/', followed by the
// fields, the exported key or a bracketed run of further bodies for which it calls itself. Values
// are escaped down to letters and digits, so the slashes, commas and brackets in written text come
// from the structure. Parser relies on this: ParseBody takes tokens in the order they were written
// and gives a container's content to a new Parser one level deeper. Raw keys are wrapped and
// unwrapped with the export password, which must therefore be the same on both sides.
constexpr const char *kScheme = "ostrel:key";
// Marks a NULL field. ReadToken compares after unescaping and without regard to case, so an
// escaped spelling is recognized as well.
constexpr const char *kNullMarker = "<OSTREL-NULL>";
// Gives an empty value visible text, because ReadToken refuses a token of zero length.
constexpr const char *kEmptyMarker = "<OSTREL-EMPTYSTRING>";
/* Deeper nesting than any stored text needs; bounds the parser's recursion. */
constexpr int kMaxNesting = 32;

// Indexed by type number. Entry 0 is the invalid type and has no word, so the search in ParseBody
// starts at 1, the null type. The order has to follow the enum.
constexpr const char *typeWords[] = {nullptr,  "null", "rawkey", "phrase", "ldap",
                                     "script", "role", "list",   "pair"};

/*
 * Printing.
 */

/* Appends a field value, escaped; NULL and empty values as their markers. */
void WriteField(std::string *out, const void *value, size_t length, char separator) {
  static const char hexDigits[] = "0123456789abcdef";
  // Tested before the length, so a NULL value is written as absent and never as empty.
  if (value == nullptr) {
    out->append(kNullMarker);
  } else if (length == 0) {
    out->append(kEmptyMarker);
  } else {
    const auto *bytes = static_cast<const uint8_t *>(value);
    for (size_t i = 0; i < length; i++) {
      uint8_t byte = bytes[i];
      // Spelled out as ranges because isalnum depends on the locale, and the text has to come out
      // the same everywhere.
      if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
          (byte >= 'A' && byte <= 'Z')) {
        out->push_back(static_cast<char>(byte));
      } else {
        out->push_back('%');
        // High half first, in lower case: '-' is 0x2d, so HMAC-SHA-1 is written as HMAC%2dSHA%2d1.
        out->push_back(hexDigits[byte >> 4]);
        out->push_back(hexDigits[byte & 0xf]);
      }
    }
  }
  // '\0' means that the body ends with this field; what follows it is up to the caller.
  if (separator != '\0') {
    out->push_back(separator);
  }
}

void WriteText(std::string *out, const char *text, char separator) {
  WriteField(out, text, text == nullptr ? 0 : strlen(text), separator);
}

// Declared ahead because a pair contains a whole locator, so WritePair and WriteBody call each
// other.
KeyLocatorError WriteBody(std::string *out, const KeyLocator *locator);

// The field order is the format: ParseClassData reads the same sequence, so changing it here makes
// stored texts unreadable. The last field has no separator, since the body may stand inside a
// container.
KeyLocatorError WriteClassData(std::string *out, const KeyLocatorClassData *classData) {
  WriteText(out, classData->uniqueId, '/');
  switch (classData->type) {
    case KEYLOCATOR_TYPE_PHRASE:
      WriteField(out, classData->phrase.params, classData->phrase.paramsLength, '\0');
      break;
    case KEYLOCATOR_TYPE_LDAP:
      WriteText(out, classData->ldap.server, '/');
      WriteText(out, classData->ldap.domain, '/');
      // The number is escaped like other values, so 389 stays 389 while -1 becomes %2d1.
      WriteText(out, std::to_string(classData->ldap.port).c_str(), '/');
      WriteText(out, classData->ldap.useSSL ? "TRUE" : "FALSE", '/');
      WriteText(out, classData->ldap.query, '\0');
      break;
    case KEYLOCATOR_TYPE_SCRIPT: {
      WriteText(out, classData->script.script, '/');
      // The parser counts a terminator after the data it reads; the text leaves it out, or
      // every print and parse would add one more.
      size_t length = classData->script.dataLength;
      // For example, the bytes a, b, NUL have length 3 and are written as ab; the parser then
      // stores 2 + 1 = 3 again.
      if (classData->script.data != nullptr && length > 0 &&
          classData->script.data[length - 1] == 0) {
        length--;
      }
      WriteField(out, classData->script.data, length, '\0');
      break;
    }
    case KEYLOCATOR_TYPE_ROLE:
      WriteText(out, KeyLocatorRoleName(classData->role.role), '\0');
      break;
    default:
      NOT_REACHED();
  }
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError WriteRawKey(std::string *out, CryptoKey *key) {
  // A raw key locator made by KeyLocator_Create alone has no key yet and cannot be written.
  if (key == nullptr) {
    return KEYLOCATOR_ERROR_CRYPTO_FAILED;
  }
  std::string password = KeyLocatorExportPassword();
  char *exported = nullptr;
  size_t exportedLength = 0;
  KeyLocatorError error =
      KeyLocatorFromCrypto(CryptoKey_Export(key, password.c_str(), &exported, &exportedLength));
  // Wiped before the result is looked at, so that the failure path is covered too.
  KeyLocatorWipeString(&password);
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  WriteField(out, exported, exportedLength, '\0');
  KeyLocatorWipeAndFree(exported, exportedLength);
  return KEYLOCATOR_SUCCESS;
}

// Writes "(locator,mac name,data)". The data goes out as it is stored, still encrypted, in base64
// and then escaped. Checks and encoding come before the bracket, so their failures add nothing to
// out.
KeyLocatorError WritePair(std::string *out, const KeyLocatorPair *pair) {
  if (pair->locator == nullptr) {
    return KEYLOCATOR_ERROR_BAD_URL_ELEMENT;
  }
  const char *macName = pair->mac == nullptr ? nullptr : CryptoKeyedHash_GetName(pair->mac);
  if (macName == nullptr) {
    return KEYLOCATOR_ERROR_CRYPTO_FAILED;
  }
  char *encoded = nullptr;
  if (!Base64_EncodeAlloc(pair->data, pair->dataLength, &encoded)) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  out->push_back('(');
  // If this fails, out is left with an unfinished bracket. That does no harm, as KeyLocator_ToUrl
  // discards the text on error.
  KeyLocatorError error = WriteBody(out, pair->locator);
  if (error == KEYLOCATOR_SUCCESS) {
    out->push_back(',');
    WriteText(out, macName, ',');
    WriteText(out, encoded, '\0');
    out->push_back(')');
  }
  free(encoded);
  return error;
}

KeyLocatorError WriteBody(std::string *out, const KeyLocator *locator) {
  if (locator == nullptr || !KeyLocator_IsValidType(locator->type)) {
    return KEYLOCATOR_ERROR_ILLEGAL_TYPE;
  }
  WriteText(out, typeWords[locator->type], '/');
  switch (locator->type) {
    case KEYLOCATOR_TYPE_NULL:
      // Passed as an ordinary value, so the marker itself is escaped and the body reads
      // null/%3cOSTREL%2dEMPTYSTRING%3e. ReadToken unescapes it before comparing and returns the
      // empty value that ParseBody expects.
      WriteText(out, kEmptyMarker, '\0');
      return KEYLOCATOR_SUCCESS;
    case KEYLOCATOR_TYPE_RAWKEY:
      return WriteRawKey(out, locator->u.key);
    case KEYLOCATOR_TYPE_PHRASE:
    case KEYLOCATOR_TYPE_LDAP:
    case KEYLOCATOR_TYPE_SCRIPT:
    case KEYLOCATOR_TYPE_ROLE:
      return WriteClassData(out, locator->u.classData);
    case KEYLOCATOR_TYPE_LIST: {
      out->push_back('(');
      for (KeyLocator *member = KeyLocator_FirstMember(locator); member != nullptr;
           member = KeyLocator_NextMember(locator, member)) {
        // Puts commas between members only. An empty list is written as list/() and is read back
        // as a list without members.
        if (member != KeyLocator_FirstMember(locator)) {
          out->push_back(',');
        }
        KeyLocatorError error = WriteBody(out, member);
        if (error != KEYLOCATOR_SUCCESS) {
          return error;
        }
      }
      out->push_back(')');
      return KEYLOCATOR_SUCCESS;
    }
    case KEYLOCATOR_TYPE_PAIR:
      return WritePair(out, locator->u.pair);
    default:
      NOT_REACHED();
  }
}

/*
 * Parsing. A Parser walks one text; nested contents are parsed by parsers of their own.
 */

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  // The writer uses lower case only, but upper case digits are read as well.
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

/* A decoded token: absent (the null marker) or a value. Wiped when it goes away. */
struct Token {
  // Tells a NULL field from an empty one: the empty marker leaves present true and value empty.
  bool present = false;
  std::string value;
  Token() = default;
  // Without copying, a decoded value cannot be duplicated into a second Token.
  Token(const Token &) = delete;
  Token &operator=(const Token &) = delete;
  ~Token() { KeyLocatorWipeString(&value); }
};

class Parser {
 public:
  // Only a view is kept, so the text has to outlive the parser. Parsers for nested content look
  // into the same text.
  Parser(std::string_view text, int depth) : text_(text), depth_(depth) {}

  bool AtEnd() const { return cursor_ >= text_.size(); }

  /* The token up to separator (or the end); false when it is empty or badly escaped, or when it
   * is the null marker and that is not allowed. */
  bool ReadToken(char separator, bool allowNull, Token *token) {
    // '\0' asks for all the remaining text. A separator that is not found has the same effect,
    // which is how the last member of a list ends without a comma.
    size_t end = separator == '\0' ? std::string_view::npos : text_.find(separator, cursor_);
    if (end == std::string_view::npos) {
      end = text_.size();
    }
    if (end == cursor_) {
      return false;
    }
    std::string_view raw = text_.substr(cursor_, end - cursor_);
    std::string &decoded = token->value;
    decoded.clear();
    // Decoding never lengthens a token, so this capacity is enough. Growing the string would leave
    // earlier, unwiped copies of a secret behind.
    decoded.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); i++) {
      if (raw[i] != '%') {
        decoded.push_back(raw[i]);
        continue;
      }
      // Two digits must follow the '%'. For "%4" the test is 0 + 2 >= 2 and the token is refused;
      // "%41" passes and gives 0x41, the letter A.
      if (i + 2 >= raw.size()) {
        return false;
      }
      int high = HexValue(raw[i + 1]);
      int low = HexValue(raw[i + 2]);
      if (high < 0 || low < 0) {
        return false;
      }
      decoded.push_back(static_cast<char>(high << 4 | low));
      i += 2;
    }
    token->present = true;
    // strcasecmp stops at a NUL, so the size is compared too. Otherwise a marker followed by a NUL
    // and further bytes would count as the marker.
    if (strcasecmp(decoded.c_str(), kNullMarker) == 0 && decoded.size() == strlen(kNullMarker)) {
      if (!allowNull) {
        return false;
      }
      token->present = false;
      KeyLocatorWipeString(&decoded);
    } else if (strcasecmp(decoded.c_str(), kEmptyMarker) == 0 &&
               decoded.size() == strlen(kEmptyMarker)) {
      decoded.clear();
    }
    // The cursor moves only on success, to the character behind the separator. When the separator
    // was the last character, AtEnd() is true afterwards.
    cursor_ = end;
    if (cursor_ < text_.size()) {
      cursor_++;  // the separator
    }
    return true;
  }

  /* A container's content between "(" and its matching ")"; the character after ")" must be the
   * end or lastSeparator. */
  bool ReadContent(char lastSeparator, std::string_view *content) {
    if (cursor_ >= text_.size() || text_[cursor_] != '(') {
      return false;
    }
    // Counts open brackets. In "(list/(x),y)" the level runs 1, 2, 1, 0, and the bracket that
    // brings it to 0 is the match. Brackets inside values do not disturb the count, because the
    // writer escapes them.
    int level = 0;
    size_t close = cursor_;
    for (; close < text_.size(); close++) {
      if (text_[close] == '(') {
        level++;
      } else if (text_[close] == ')' && --level == 0) {
        break;
      }
    }
    if (close >= text_.size()) {
      return false;
    }
    // Text directly behind the closing bracket, as in "(x)y", is refused here, so it cannot be
    // taken for the next member.
    size_t after = close + 1;
    if (after < text_.size() && text_[after] != lastSeparator) {
      return false;
    }
    std::string_view inner = text_.substr(cursor_ + 1, close - cursor_ - 1);
    if (inner.size() == strlen(kNullMarker) &&
        strncasecmp(inner.data(), kNullMarker, inner.size()) == 0) {
      return false;
    }
    // The empty marker as content means the same as "()". A list accepts that, while a pair fails
    // on its missing locator.
    if (inner.size() == strlen(kEmptyMarker) &&
        strncasecmp(inner.data(), kEmptyMarker, inner.size()) == 0) {
      inner = std::string_view();
    }
    *content = inner;
    cursor_ = after < text_.size() ? after + 1 : after;
    return true;
  }

  // Reads one type word and what belongs to it. lastSeparator is the character that may follow the
  // body: '/' at the outermost level and ',' inside a container. On failure *locator is NULL and
  // nothing is left for the caller to free.
  KeyLocatorError ParseBody(char lastSeparator, KeyLocator **locator);

 private:
  KeyLocatorError ParseClassData(KeyLocatorType type, char lastSeparator, KeyLocator *locator);
  KeyLocatorError ParseList(std::string_view content, KeyLocator *list);
  KeyLocatorError ParsePair(std::string_view content, KeyLocator *pair);

  std::string_view text_;
  size_t cursor_ = 0;
  // Number of containers around this text, 0 for the outermost.
  int depth_;
};

// Goes by the size and not by the first NUL, so script data with NUL bytes inside is copied whole.
// The added terminator lets the other fields be used as C strings.
bool CopyToken(const Token &token, char **copy) {
  if (!token.present) {
    *copy = nullptr;
    return true;
  }
  *copy = static_cast<char *>(malloc(token.value.size() + 1));
  if (*copy == nullptr) {
    return false;
  }
  memcpy(*copy, token.value.data(), token.value.size());
  (*copy)[token.value.size()] = '\0';
  return true;
}

// Fills the record that ParseBody has already created. An early return may leave it partly filled,
// because ParseBody destroys the whole node on error.
KeyLocatorError Parser::ParseClassData(KeyLocatorType type, char lastSeparator,
                                       KeyLocator *locator) {
  KeyLocatorClassData *classData = locator->u.classData;
  Token uniqueId;
  if (!ReadToken('/', false, &uniqueId) || uniqueId.value.empty()) {
    return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
  }
  if (!CopyToken(uniqueId, &classData->uniqueId)) {
    return KEYLOCATOR_ERROR_NOMEM;
  }
  switch (type) {
    case KEYLOCATOR_TYPE_PHRASE: {
      Token params;
      if (!ReadToken(lastSeparator, false, &params)) {
        return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
      }
      if (!CopyToken(params, &classData->phrase.params)) {
        return KEYLOCATOR_ERROR_NOMEM;
      }
      // The null marker was refused above, so params is not NULL here. The terminator is left out
      // of the length, as CloneClassData expects.
      classData->phrase.paramsLength = strlen(classData->phrase.params);
      return KEYLOCATOR_SUCCESS;
    }
    case KEYLOCATOR_TYPE_LDAP: {
      Token server, domain, port, useSSL, query;
      // Only server and domain may be NULL, which matches what KeyLocator_CreateLdap can produce.
      if (!ReadToken('/', true, &server) || !ReadToken('/', true, &domain) ||
          !ReadToken('/', false, &port) || !ReadToken('/', false, &useSSL) ||
          !ReadToken(lastSeparator, false, &query)) {
        return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
      }
      // strtol reports overflow through errno and never resets it, so an older value would look
      // like a failure. The end pointer rejects trailing text such as 389x, and the range test
      // rejects 2147483648 where long has 64 bits.
      errno = 0;
      char *end = nullptr;
      long number = strtol(port.value.c_str(), &end, 10);
      if (port.value.empty() || *end != '\0' || errno != 0 || number < INT32_MIN ||
          number > INT32_MAX) {
        return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
      }
      classData->ldap.port = static_cast<int32_t>(number);
      if (strcasecmp(useSSL.value.c_str(), "TRUE") == 0) {
        classData->ldap.useSSL = true;
      } else if (strcasecmp(useSSL.value.c_str(), "FALSE") == 0) {
        classData->ldap.useSSL = false;
      } else {
        return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
      }
      if (!CopyToken(server, &classData->ldap.server) ||
          !CopyToken(domain, &classData->ldap.domain) ||
          !CopyToken(query, &classData->ldap.query)) {
        return KEYLOCATOR_ERROR_NOMEM;
      }
      return KEYLOCATOR_SUCCESS;
    }
    case KEYLOCATOR_TYPE_SCRIPT: {
      Token script, data;
      if (!ReadToken('/', false, &script) || !ReadToken(lastSeparator, false, &data)) {
        return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
      }
      if (!CopyToken(script, &classData->script.script) ||
          !CopyToken(data, reinterpret_cast<char **>(&classData->script.data))) {
        return KEYLOCATOR_ERROR_NOMEM;
      }
      // Counts the terminator added by CopyToken: ab gives 3, and an empty value gives 1.
      classData->script.dataLength = data.value.size() + 1;
      return KEYLOCATOR_SUCCESS;
    }
    case KEYLOCATOR_TYPE_ROLE: {
      Token role;
      if (!ReadToken(lastSeparator, false, &role)) {
        return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
      }
      // Compares with the same table the writer uses, without regard to case. An unknown word is
      // an error and not a default role.
      for (int number = KEYLOCATOR_ROLE_OBFUSCATION; number <= KEYLOCATOR_ROLE_SERVER; number++) {
        if (strcasecmp(role.value.c_str(), KeyLocatorRoleName(number)) == 0) {
          classData->role.role = static_cast<KeyLocatorRole>(number);
          return KEYLOCATOR_SUCCESS;
        }
      }
      return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
    }
    default:
      NOT_REACHED();
  }
}

KeyLocatorError Parser::ParseList(std::string_view content, KeyLocator *list) {
  Parser members(content, depth_ + 1);
  while (!members.AtEnd()) {
    KeyLocator *member = nullptr;
    // Takes the comma behind the member as well, so the cursor then stands on the next member or
    // at the end. A successful call moves the cursor forward, so the loop comes to an end.
    KeyLocatorError error = members.ParseBody(',', &member);
    if (error != KEYLOCATOR_SUCCESS) {
      return error;
    }
    // Appended at once, so that if a later member fails, destroying the list frees this one too.
    KeyLocator_AppendMember(list, member);
  }
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError Parser::ParsePair(std::string_view content, KeyLocator *pair) {
  Parser inner(content, depth_ + 1);
  KeyLocatorPair *pairData = pair->u.pair;
  // Parsed straight into the pair, which owns the locator from then on. The later error returns
  // therefore need no cleanup of their own.
  KeyLocatorError error = inner.ParseBody(',', &pairData->locator);
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  Token macName, data;
  if (!inner.ReadToken(',', false, &macName)) {
    return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
  }
  error = KeyLocatorFromCrypto(CryptoKeyedHash_FromString(macName.value.c_str(), &pairData->mac));
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  // Takes everything that is left, so nothing can remain unread behind the data.
  if (!inner.ReadToken('\0', false, &data)) {
    return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
  }
  if (!Base64_DecodeAlloc(data.value.c_str(), &pairData->data, &pairData->dataLength)) {
    // Resets whatever the failed decoder may have left, since ParseBody destroys the pair next and
    // FreePair would free it.
    pairData->data = nullptr;
    pairData->dataLength = 0;
    return KEYLOCATOR_ERROR_NOMEM;
  }
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError Parser::ParseBody(char lastSeparator, KeyLocator **locator) {
  *locator = nullptr;
  // A body inside 32 containers is still read, one inside 33 is refused. Each level uses several
  // stack frames, so without a limit a long run of opening lists could exhaust the stack.
  if (depth_ > kMaxNesting) {
    return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
  }
  Token word;
  if (!ReadToken('/', false, &word)) {
    return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
  }
  KeyLocatorType type = KEYLOCATOR_TYPE_INVALID;
  for (int number = KEYLOCATOR_TYPE_NULL; number <= KEYLOCATOR_TYPE_PAIR; number++) {
    if (strcasecmp(word.value.c_str(), typeWords[number]) == 0) {
      type = static_cast<KeyLocatorType>(number);
    }
  }
  if (type == KEYLOCATOR_TYPE_INVALID) {
    return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
  }
  KeyLocator *created = nullptr;
  KeyLocatorError error = KeyLocator_Create(type, &created);
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  switch (type) {
    case KEYLOCATOR_TYPE_NULL: {
      Token empty;
      // The null type has no data, but its field must be there and must decode to the empty value.
      if (!ReadToken(lastSeparator, false, &empty) || !empty.value.empty()) {
        error = KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
      }
      break;
    }
    case KEYLOCATOR_TYPE_RAWKEY: {
      Token exported;
      if (!ReadToken(lastSeparator, false, &exported)) {
        error = KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
        break;
      }
      std::string password = KeyLocatorExportPassword();
      error = KeyLocatorFromCrypto(CryptoKey_Import(exported.value.data(), exported.value.size(),
                                                    password.c_str(), &created->u.key));
      if (error != KEYLOCATOR_SUCCESS) {
        // KeyLocator_Destroy releases a key that is not NULL, so nothing from a failed import may
        // stay here.
        created->u.key = nullptr;
      }
      KeyLocatorWipeString(&password);
      break;
    }
    case KEYLOCATOR_TYPE_PHRASE:
    case KEYLOCATOR_TYPE_LDAP:
    case KEYLOCATOR_TYPE_SCRIPT:
    case KEYLOCATOR_TYPE_ROLE:
      error = ParseClassData(type, lastSeparator, created);
      break;
    case KEYLOCATOR_TYPE_LIST:
    case KEYLOCATOR_TYPE_PAIR: {
      std::string_view content;
      // Moves this parser's cursor behind the whole container. The content is then read by a
      // parser of its own, which cannot run past the closing bracket.
      if (!ReadContent(lastSeparator, &content)) {
        error = KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
      } else if (type == KEYLOCATOR_TYPE_LIST) {
        error = ParseList(content, created);
      } else {
        error = ParsePair(content, created);
      }
      break;
    }
    default:
      NOT_REACHED();
  }
  // The one cleanup for all types: it frees the node with whatever its branch had attached.
  if (error != KEYLOCATOR_SUCCESS) {
    KeyLocator_Destroy(created);
    return error;
  }
  *locator = created;
  return KEYLOCATOR_SUCCESS;
}

}  // namespace

// On success the caller owns *url and has to free it; on failure it is NULL, even if part of the
// text had been built.
KeyLocatorError KeyLocator_ToUrl(const KeyLocator *locator, char **url) {
  *url = nullptr;
  std::string out(kScheme);
  out.push_back('/');
  KeyLocatorError error = WriteBody(&out, locator);
  if (error == KEYLOCATOR_SUCCESS) {
    *url = strdup(out.c_str());
    if (*url == nullptr) {
      error = KEYLOCATOR_ERROR_NOMEM;
    }
  }
  // Done on success and failure alike, as the text may hold wrapped keys or script data.
  KeyLocatorWipeString(&out);
  return error;
}

KeyLocatorError KeyLocator_FromUrl(const char *url, KeyLocator **locator) {
  *locator = nullptr;
  if (url == nullptr) {
    return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
  }
  Parser parser(url, 0);
  Token scheme;
  // The scheme ends at the first '/' and is compared without regard to case. The body starts right
  // behind it.
  if (!parser.ReadToken('/', false, &scheme) || strcasecmp(scheme.value.c_str(), kScheme) != 0) {
    return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
  }
  KeyLocator *parsed = nullptr;
  // With '/' as last separator, a single slash behind the locator is consumed and accepted;
  // anything further is caught by the test for remaining text.
  KeyLocatorError error = parser.ParseBody('/', &parsed);
  if (error != KEYLOCATOR_SUCCESS) {
    return error;
  }
  // Text left after the locator is not part of any locator this module writes.
  if (!parser.AtEnd()) {
    KeyLocator_Destroy(parsed);
    return KEYLOCATOR_ERROR_BAD_EXPORTED_LOCATOR;
  }
  *locator = parsed;
  return KEYLOCATOR_SUCCESS;
}
