#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <type_traits>

// The service's own failures: one enumeration and one category, so that every operation
// that can fail returns the same kind of value. Text is made from an error only where it
// leaves the process (the start-up's error line, the one error reply).
namespace errors {

enum class Errc {
  // Reading JSON.
  kUnexpectedEnd = 1,
  kValueComplete,
  kExpectedValue,
  kExpectedMemberName,
  kExpectedColon,
  kExpectedCommaOrBrace,
  kExpectedCommaOrBracket,
  kTooDeep,
  kControlCharacter,
  kInvalidEscape,
  kInvalidNumber,
  kLeadingZero,
  kInvalidLiteral,
  kInvalidUtf8,
  kLoneSurrogate,
  kNotAnObject,
  kMemberNotText,
  // The directory file.
  kNotAnArray,
  kEntryNotObject,
  kUnknownMember,
  kDuplicateMember,
  kMissingMember,
  kMemberNotString,
  kTrailingCharacters,
  // The directory.
  kUserNotFound,
  kNestingTooDeep,
  kDirectoryInstalled,
  kCancelled,
  // The bearer token.
  kMissingHeader,
  kInvalidToken,
  // HTTP requests and the listener.
  kBadRequestLine,
  kMissingHost,
  kBadHost,
  kBadTransferCoding,
  kBadPercentEscape,
  kInvalidPort,
};

const boost::system::error_category& Category();

// Found by argument-dependent lookup when an Errc becomes an error_code.
inline boost::system::error_code make_error_code(Errc e) { return {static_cast<int>(e), Category()}; }

// A value, or why there is none. Success is the truthy state.
template <class T>
using Result = boost::system::result<T>;

}  // namespace errors

template <>
struct boost::system::is_error_code_enum<errors::Errc> : std::true_type {};
