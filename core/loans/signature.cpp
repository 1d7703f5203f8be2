#include "loans/signature.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstddef>

namespace lendra::loans {
namespace {

constexpr std::size_t max_strokes = 100;
constexpr std::size_t max_points = 20'000;
// A stroke counts as signing only when the pen travelled more than this between two points;
// taps and a pen resting on the frame leave the signature empty.
constexpr double min_step = 0.002;
constexpr std::size_t min_moving_points = 3;

// The shortest decimal text that reads back as the same double, laid out as common JSON writers
// do: plain decimals for magnitudes from 1e-5 below 1e16, whole values with ".0", an exponent
// otherwise ("1e-7", "1.5e-7"). Readers of the stored text then see a float in every position.
void append_number(std::string& out, double value)
{
    assert(std::isfinite(value));
    if (std::signbit(value))
        out += '-';
    if (value == 0) {
        out += "0.0";
        return;
    }
    std::array<char, 32> buffer{};
    auto written =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), std::abs(value), std::chars_format::scientific);
    // Shortest scientific form: d[.ddd]e(+|-)xx.
    std::string_view text(buffer.data(), written.ptr - buffer.data());
    std::size_t e = text.find('e');
    std::string digits(1, text[0]);
    if (e > 1)
        digits.append(text.substr(2, e - 2));
    std::string_view exponent_text = text.substr(e + 1);
    bool negative = exponent_text.front() == '-';
    int exponent = 0;
    std::from_chars(exponent_text.data() + 1, exponent_text.data() + exponent_text.size(), exponent);
    if (negative)
        exponent = -exponent;

    int length = static_cast<int>(digits.size());
    int point = exponent + 1; // digits before the decimal point
    if (point >= length && point <= 16) {
        out += digits;
        out.append(point - length, '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out.append(digits, 0, point);
        out += '.';
        out.append(digits, point);
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(-point, '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exponent);
    }
}

bool moves(const Stroke& stroke)
{
    if (stroke.size() < min_moving_points)
        return false;
    for (std::size_t i = 1; i < stroke.size(); ++i)
        if (std::abs(stroke[i].x - stroke[i - 1].x) + std::abs(stroke[i].y - stroke[i - 1].y) > min_step)
            return true;
    return false;
}

// Written so that NaN fails too.
bool in_frame(double coordinate)
{
    return coordinate >= 0.0 && coordinate <= 1.0;
}

} // namespace

bool valid_signature(const Signature& signature)
{
    if (signature.empty() || signature.size() > max_strokes)
        return false;
    std::size_t points = 0;
    for (const auto& stroke : signature)
        points += stroke.size();
    if (points > max_points)
        return false;
    if (std::none_of(signature.begin(), signature.end(), moves))
        return false;
    return std::all_of(signature.begin(), signature.end(), [](const Stroke& stroke) {
        return std::all_of(stroke.begin(), stroke.end(),
                           [](const Point& point) { return in_frame(point.x) && in_frame(point.y); });
    });
}

std::string signature_json(const Signature& signature)
{
    std::string out = "[";
    for (std::size_t s = 0; s < signature.size(); ++s) {
        if (s)
            out += ',';
        out += '[';
        for (std::size_t p = 0; p < signature[s].size(); ++p) {
            if (p)
                out += ',';
            out += '[';
            append_number(out, signature[s][p].x);
            out += ',';
            append_number(out, signature[s][p].y);
            out += ']';
        }
        out += ']';
    }
    out += ']';
    return out;
}

} // namespace lendra::loans
