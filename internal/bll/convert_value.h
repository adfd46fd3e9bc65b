// The numeric conversion of command parameters under a "number" form: limits, linear scaling
// between a value range and a raw range, decimal places and a factor.
//
// All arithmetic is exact decimal arithmetic of arbitrary precision; the one inexact step is
// the scaling's division, rounded to 16 decimal places half away from zero. A number enters as
// the shortest decimal text that reads back as the same double (so 0.1 is exactly 0.1) and
// leaves as the double nearest to the exact result. No step goes through a binary float in
// between. Pure functions: any number of tasks may call at once.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errors/error.h"

namespace velqor::bll {

inline constexpr int64_t kCodeValNil = 130010020;
inline constexpr int64_t kCodeFormCopy = 130010021;
inline constexpr int64_t kCodeNotNumber = 130010022;
inline constexpr int64_t kCodeBadFixed = 130010023;

inline constexpr std::string_view kValNil = "原始值为空";
inline constexpr std::string_view kNotNumber = "值非数字";

// Code 130010020 "原始值为空": a parameter without value. Made once; recognise it with Is.
const Error& ErrValNil();

// The form entry's reading of one parameter value: ErrValNil for null, 130010022 for a value
// that is no number, 130010021 for a form entry that is no object, 130010023 for a "fixed"
// text that is no decimal integer. A result with no finite double (a factor that overflows)
// is an error too, so the parameter keeps its value.
Result<double> ConvertValue(const nlohmann::json& form, const nlohmann::json& raw);

// Reads source[key] into target[key] when it is a double, an integer, or a text that reads as
// a finite 64-bit decimal floating-point number; otherwise target is left without the key.
void ConvertKeyValue(std::map<std::string, double>& target, const std::string& key,
                     const nlohmann::json& source);

}  // namespace velqor::bll
