#include "serial_lines.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <set>

namespace {

// What a frame, a border or a stain beside the text is read as, at either end of a value.
const QString border_marks = QStringLiteral("|}{[]()<>!;:,.'\"`‘’“”_");

bool lone_mark(const QString& token)
{
    return token.size() == 1 && (token[0].isLetter() || border_marks.contains(token[0]));
}

QString trimmed_marks(QString text)
{
    auto strip = [](QChar c) { return c.isSpace() || border_marks.contains(c); };
    qsizetype from = 0;
    while (from < text.size() && strip(text[from]))
        ++from;
    qsizetype to = text.size();
    while (to > from && strip(text[to - 1]))
        --to;
    return text.mid(from, to - from);
}

} // namespace

std::string serial_after_key(const std::string& line)
{
    // Marks of a border, then perhaps a lone letter, before the key; the key ends at a separator.
    static const QRegularExpression keyed(
        QStringLiteral(R"(^[\W_]{0,3}(?:[a-z]\s+)?)"
                       R"((?:s\s?[/|il1\\]?\s?n(?:[°o]\.?)?|serial(?:\s*(?:number|num\.?|no\.?|n[°o]\.?))?)"
                       R"(|n[°o]?\.?\s*de\s*s[ée]rie|num[ée]ro\s+de\s+s[ée]rie))"
                       R"((?=[\s:#.\-]|$)[\s:#.\-]*(.*)$)"),
        QRegularExpression::CaseInsensitiveOption | QRegularExpression::UseUnicodePropertiesOption);
    auto match = keyed.match(QString::fromStdString(line));
    if (!match.hasMatch())
        return {};
    QStringList tokens =
        trimmed_marks(match.captured(1)).split(QRegularExpression(QStringLiteral(R"(\s+)")), Qt::SkipEmptyParts);
    while (tokens.size() > 1 && lone_mark(tokens.back()))
        tokens.removeLast();
    while (tokens.size() > 1 && lone_mark(tokens.front()))
        tokens.removeFirst();
    // A hyphen read with a space beside it ("NBG6A2U1- FUL") joins its two halves again.
    static const QRegularExpression spaced_hyphen(QStringLiteral(R"(\s*-\s*)"));
    QString value = trimmed_marks(tokens.join(QLatin1Char(' ')).replace(spaced_hyphen, QStringLiteral("-")));
    // A single character is no serial number.
    return value.size() < 2 ? std::string() : value.toStdString();
}

std::vector<std::string> offered_lines(const std::vector<std::string>& barcodes,
                                       const std::vector<std::string>& recognised)
{
    std::vector<std::string> lines = barcodes;
    std::set<std::string> given(barcodes.begin(), barcodes.end());
    for (const auto& line : recognised) {
        auto value = serial_after_key(line);
        if (!value.empty() && given.insert(value).second)
            lines.push_back(value);
    }
    lines.insert(lines.end(), recognised.begin(), recognised.end());
    return lines;
}
