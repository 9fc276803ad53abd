/*
 * Gives the service's Errc codes their text through one Boost error category, which
 * make_error_code in the header attaches to every Errc. Category hands out a single function-local
 * object, made on the first call and only once even when first calls come at the same time, so
 * every error code built from an Errc points at that same category. The message text is looked up
 * only when an error is turned into words.
 */
#include "internal/errors/errors.hpp"

#include <string>

namespace errors {
namespace {

class ServiceCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "dornavelt"; }

  // The code arrives as a plain int and is cast back to Errc; the switch has no default, so any
  // int that names no enumerator, such as 0 (the enumeration starts at 1), leaves it and reaches
  // the fallback below.
  std::string message(int value) const override {
    switch (static_cast<Errc>(value)) {
      case Errc::kUnexpectedEnd: return "unexpected end of input";
      case Errc::kValueComplete: return "value already complete";
      case Errc::kExpectedValue: return "expected a value";
      case Errc::kExpectedMemberName: return "expected a member name";
      case Errc::kExpectedColon: return "expected ':'";
      case Errc::kExpectedCommaOrBrace: return "expected ',' or '}'";
      case Errc::kExpectedCommaOrBracket: return "expected ',' or ']'";
      case Errc::kTooDeep: return "nesting deeper than 10000";
      case Errc::kControlCharacter: return "control character in string";
      case Errc::kInvalidEscape: return "invalid escape";
      case Errc::kInvalidNumber: return "invalid number";
      case Errc::kLeadingZero: return "leading zero in number";
      case Errc::kInvalidLiteral: return "invalid literal";
      case Errc::kInvalidUtf8: return "invalid UTF-8 in string";
      case Errc::kLoneSurrogate: return "lone surrogate escape";
      case Errc::kNotAnObject: return "value is not an object";
      case Errc::kMemberNotText: return "member value is neither a string nor null";
      case Errc::kNotAnArray: return "document is not an array";
      case Errc::kEntryNotObject: return "entry is not an object";
      case Errc::kUnknownMember: return "unknown member";
      case Errc::kDuplicateMember: return "duplicate member";
      case Errc::kMissingMember: return "missing member";
      case Errc::kMemberNotString: return "member is not a string";
      case Errc::kTrailingCharacters: return "trailing characters after the value";
      case Errc::kUserNotFound: return "User not found";
      case Errc::kNestingTooDeep: return "invalid nesting depth: more than 1000 nested groups";
      case Errc::kDirectoryInstalled: return "the directory is already installed";
      case Errc::kCancelled: return "the walk was stopped";
      case Errc::kMissingHeader: return "missing header";
      case Errc::kInvalidToken: return "invalid token";
      case Errc::kBadRequestLine: return "malformed request line";
      case Errc::kMissingHost: return "missing or repeated Host";
      case Errc::kBadHost: return "invalid Host value";
      case Errc::kBadTransferCoding: return "transfer coding other than chunked";
      case Errc::kBadPercentEscape: return "bad percent-escape in the path";
      case Errc::kInvalidPort: return "invalid port";
    }
    // Reached only by values outside the enumeration, since every listed case returns.
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& Category() {
  // Error codes compare their categories by address, so this one object must be the only instance
  // handed out.
  static const ServiceCategory category;
  return category;
}

}  // namespace errors
