#include "serial_lines.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>
#include <optional>
#include <set>

namespace {

// What a frame, a border or a stain beside the text is read as, at either end of a value.
const QString border_marks = QStringLiteral("|}{[]()<>!;:,.'\"`‘’“”_");

bool lone_mark(const QString& token)
{
    return token.size() == 1 && (token[0].isLetter() || border_marks.contains(token[0]));
}

// A serial value and where it sits in its line, in the line's UTF-16 units.
struct Found
{
    QString value;
    qsizetype from = 0;
    qsizetype to = 0;
};

std::optional<Found> found_serial(const QString& line)
{
    // Marks of a border, then perhaps a lone letter, before the key; the key ends at a separator.
    static const QRegularExpression keyed(
        QStringLiteral(R"(^[\W_]{0,3}(?:[a-z]\s+)?)"
                       R"((?:s\s?[/|il1\\]?\s?n(?:[°o]\.?)?|serial(?:\s*(?:number|num\.?|no\.?|n[°o]\.?))?)"
                       R"(|n[°o]?\.?\s*de\s*s[ée]rie|num[ée]ro\s+de\s+s[ée]rie))"
                       R"((?=[\s:#.\-]|$)[\s:#.\-]*(.*)$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    auto match = keyed.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    auto strip = [](QChar c) { return c.isSpace() || border_marks.contains(c); };
    qsizetype from = match.capturedStart(1), to = line.size();
    while (from < to && strip(line[from]))
        ++from;
    while (to > from && strip(line[to - 1]))
        --to;
    // The words after the key, as spans of the line.
    std::vector<std::pair<qsizetype, qsizetype>> tokens;
    for (qsizetype i = from; i < to;) {
        while (i < to && line[i].isSpace())
            ++i;
        qsizetype end = i;
        while (end < to && !line[end].isSpace())
            ++end;
        if (end > i)
            tokens.emplace_back(i, end);
        i = end;
    }
    auto lone = [&](const std::pair<qsizetype, qsizetype>& token) {
        return lone_mark(line.mid(token.first, token.second - token.first));
    };
    while (tokens.size() > 1 && lone(tokens.back()))
        tokens.pop_back();
    while (tokens.size() > 1 && lone(tokens.front()))
        tokens.erase(tokens.begin());
    if (tokens.empty())
        return std::nullopt;
    Found found;
    found.from = tokens.front().first;
    found.to = tokens.back().second;
    while (found.from < found.to && strip(line[found.from]))
        ++found.from;
    while (found.to > found.from && strip(line[found.to - 1]))
        --found.to;
    // Words one space apart; a hyphen read with a space beside it ("NBG6A2U1- FUL") joins its two halves again.
    static const QRegularExpression spaces(QStringLiteral(R"(\s+)"));
    static const QRegularExpression spaced_hyphen(QStringLiteral(R"(\s*-\s*)"));
    found.value = line.mid(found.from, found.to - found.from)
                      .replace(spaces, QStringLiteral(" "))
                      .replace(spaced_hyphen, QStringLiteral("-"));
    // A single character is no serial number.
    if (found.value.size() < 2)
        return std::nullopt;
    return found;
}

} // namespace

std::string serial_after_key(const std::string& line)
{
    auto found = found_serial(QString::fromStdString(line));
    return found ? found->value.toStdString() : std::string();
}

std::optional<SerialSpan> serial_span(const std::string& line)
{
    const QString text = QString::fromStdString(line);
    auto found = found_serial(text);
    if (!found)
        return std::nullopt;
    return SerialSpan{static_cast<size_t>(text.left(found->from).toUtf8().size()),
                      static_cast<size_t>(text.left(found->to).toUtf8().size())};
}

std::vector<std::string> offered_lines(const std::vector<std::string>& barcodes,
                                       const std::vector<std::string>& recognised,
                                       const std::vector<std::string>& reshaped)
{
    std::vector<std::string> lines = barcodes;
    std::set<std::string> given(barcodes.begin(), barcodes.end());
    for (size_t i = 0; i < recognised.size(); ++i) {
        for (const auto& value : {serial_after_key(recognised[i]), i < reshaped.size() ? reshaped[i] : std::string()})
            if (!value.empty() && given.insert(value).second)
                lines.push_back(value);
    }
    lines.insert(lines.end(), recognised.begin(), recognised.end());
    return lines;
}
