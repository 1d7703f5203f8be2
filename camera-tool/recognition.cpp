#include "recognition.h"

#include "frame_scan.h"
#include "serial_lines.h"

#include "items/jpeg_budget.h"
#include "protocol.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QRect>
#include <QRegularExpression>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <zbar.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <future>
#include <memory>
#include <set>

namespace {

const char* const unreadable_photo = "Photo illisible.";
const char* const oversized_photo = "Photo trop grande pour être lue : reprenez-la en plus petit.";

// A decoded photo may take at most this much memory (a 4032 x 3024 photo needs 48 MB as RGBA).
constexpr int image_allocation_limit_mb = 128;
// Recognition time grows with the pixel count; a label photo from the camera is at most 1800 pixels long,
// and larger pictures are read at this size so one hostile picture cannot hold the program for minutes.
constexpr int max_recognition_side = 3000;

int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

struct TessDeleter
{
    void operator()(tesseract::TessBaseAPI* api) const
    {
        api->End();
        delete api;
    }
};
using Tesseract = std::unique_ptr<tesseract::TessBaseAPI, TessDeleter>;

// Loading the two language models costs most of a run's start, so it runs beside the image decoding.
Tesseract load_tesseract()
{
    Tesseract api(new tesseract::TessBaseAPI);
    // Dictionaries off: a serial number is not a word, and correcting it towards one would lose it.
    // Library diagnostics go nowhere: standard error is for the system's own messages only.
    std::vector<std::string> names = {"load_system_dawg", "load_freq_dawg", "debug_file"};
    std::vector<std::string> values = {"F", "F", "/dev/null"};
    if (api->Init(nullptr, "fra+eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0)
        return nullptr;
    return api;
}

// Whether row y crosses at least `needed` light/dark edges between left and right.
bool crosses_bars(const QImage& gray, int y, int left, int right, int threshold, int needed)
{
    const uchar* row = gray.constScanLine(y);
    int changes = 0;
    bool dark = row[left] < threshold;
    for (int x = left + 1; x <= right; ++x) {
        bool d = row[x] < threshold;
        changes += d != dark;
        dark = d;
    }
    return changes >= needed;
}

// How far the bars of a code reach along `y` from `start` towards `step` (+1 or -1): up to the last dark
// pixel before a light stretch as long as a quiet zone, taken as seven times the thinnest bar met.
int bar_end(const QImage& gray, int y, int start, int step, int threshold)
{
    const uchar* row = gray.constScanLine(y);
    int last_dark = start, thinnest = gray.width(), run = 0;
    bool dark = row[start] < threshold;
    for (int x = start; x >= 0 && x < gray.width(); x += step) {
        bool d = row[x] < threshold;
        if (d != dark) {
            if (run > 0)
                thinnest = std::min(thinnest, run);
            run = 0;
            dark = d;
        }
        ++run;
        if (d)
            last_dark = x;
        else if (thinnest < gray.width() && run > 7 * thinnest + 2)
            break;
    }
    return last_dark;
}

// Paints the bars of a decoded code with the label's light colour. ZBar gives, for each scan line that
// read the code, the point where it started; the bars reach from there sideways up to the quiet zone, and
// up and down for as long as the rows still cross many bars.
void whiten_bars(QImage& gray, const std::vector<QPoint>& starts)
{
    if (starts.empty())
        return;
    const QPoint middle = starts[starts.size() / 2];
    if (!gray.rect().contains(middle))
        return;
    const uchar* row = gray.constScanLine(middle.y());
    int darkest = 255, lightest = 0;
    for (int x = 0; x < gray.width(); ++x) {
        darkest = std::min<int>(darkest, row[x]);
        lightest = std::max<int>(lightest, row[x]);
    }
    int threshold = (darkest + lightest) / 2;
    int left = bar_end(gray, middle.y(), middle.x(), -1, threshold);
    int right = bar_end(gray, middle.y(), middle.x(), +1, threshold);
    // Column by column, since perspective and a turned label slant the code's edges both ways: the bars
    // reach up and down from the middle row for as long as a short stretch of the row crosses bars.
    constexpr int step = 8, reach = 48, needed = 3, margin = 3, tolerated = 4;
    int slack = (right - left) / 50 + 4;
    left = std::max(0, left - slack);
    right = std::min(gray.width() - 1, right + slack);
    // All extents are measured before any painting, which would hide the bars from the next stretch.
    std::vector<std::pair<int, int>> spans;
    for (int x0 = left; x0 <= right; x0 += step) {
        int x1 = std::min(right, x0 + step - 1);
        int from = std::max(0, x0 - reach), to = std::min(gray.width() - 1, x1 + reach);
        // A few rows where blur or noise hide the bars do not end them.
        auto reach_to = [&](int direction) {
            int last = middle.y(), misses = 0;
            for (int y = middle.y() + direction; y >= 0 && y < gray.height() && misses <= tolerated; y += direction) {
                if (crosses_bars(gray, y, from, to, threshold, needed)) {
                    last = y;
                    misses = 0;
                } else {
                    ++misses;
                }
            }
            return last;
        };
        int top = reach_to(-1), bottom = reach_to(+1);
        spans.emplace_back(std::max(0, top - margin), std::min(gray.height() - 1, bottom + margin));
    }
    // A stretch beside the code may climb along the label's frame or the text above and below: no stretch
    // reaches much further than the middle ones.
    auto ends = [&](bool bottom) {
        std::vector<int> values;
        for (auto& span : spans)
            values.push_back(bottom ? span.second : span.first);
        std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
        return values[values.size() / 2];
    };
    const int usual_top = ends(false), usual_bottom = ends(true);
    const int leeway = std::max(8, (usual_bottom - usual_top) / 4);
    for (size_t i = 0; i < spans.size(); ++i) {
        spans[i].first = std::clamp(spans[i].first, usual_top - leeway, usual_top + leeway);
        spans[i].second = std::clamp(spans[i].second, usual_bottom - leeway, usual_bottom + leeway);
        int x0 = left + static_cast<int>(i) * step, x1 = std::min(right, x0 + step - 1);
        for (int y = spans[i].first; y <= spans[i].second; ++y)
            std::memset(gray.scanLine(y) + x0, lightest, static_cast<size_t>(x1 - x0 + 1));
    }
}

// The threshold between dark and light that best splits the picture's grey levels (Otsu's).
int dark_threshold(const QImage& gray)
{
    std::vector<double> count(256);
    for (int y = 0; y < gray.height(); ++y)
        for (int x = 0; x < gray.width(); ++x)
            ++count[gray.constScanLine(y)[x]];
    double total = 0, sum = 0;
    for (int v = 0; v < 256; ++v) {
        total += count[v];
        sum += v * count[v];
    }
    double below = 0, below_sum = 0, best = -1;
    int threshold = 128;
    for (int v = 0; v < 255; ++v) {
        below += count[v];
        below_sum += v * count[v];
        if (below == 0 || below == total)
            continue;
        const double a = below_sum / below, b = (sum - below_sum) / (total - below);
        const double between = below * (total - below) * (a - b) * (a - b);
        if (between > best) {
            best = between;
            threshold = v;
        }
    }
    return threshold;
}

// Areas that look like the bars of a code: bands of rows that each cross many dark-light edges close
// together. A row's edges are cut into stretches where a gap is much wider than its usual ones (the quiet
// zone, or the space before a label's frame), and its longest stretch counts when it has enough edges.
std::vector<QRect> bar_areas(const QImage& gray, int threshold)
{
    constexpr int row_step = 6, needed_edges = 30, needed_rows = 4;
    std::vector<QRect> areas;
    QRect band;
    int rows = 0;
    auto close_band = [&] {
        if (rows >= needed_rows)
            areas.push_back(band);
        band = QRect();
        rows = 0;
    };
    for (int y = 0; y < gray.height(); y += row_step) {
        const uchar* row = gray.constScanLine(y);
        std::vector<int> edges;
        for (int x = 1; x < gray.width(); ++x)
            if ((row[x] < threshold) != (row[x - 1] < threshold))
                edges.push_back(x);
        QRect found;
        if (edges.size() > static_cast<size_t>(needed_edges)) {
            std::vector<int> gaps;
            for (size_t i = 1; i < edges.size(); ++i)
                gaps.push_back(edges[i] - edges[i - 1]);
            std::vector<int> sorted = gaps;
            std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 4, sorted.end());
            // The widest bar or space of a code is four times its narrowest.
            const int widest = 5 * std::max(2, sorted[sorted.size() / 4]);
            size_t first = 0, best_first = 0, best_last = 0;
            // A wide gap before edge i ends the stretch at edge i - 1; the last stretch ends at the last edge.
            for (size_t i = 1; i <= edges.size(); ++i)
                if (i == edges.size() || gaps[i - 1] > widest) {
                    if (i - 1 - first > best_last - best_first) {
                        best_first = first;
                        best_last = i - 1;
                    }
                    first = i;
                }
            if (best_last - best_first >= static_cast<size_t>(needed_edges))
                found = QRect(QPoint(edges[best_first], y), QPoint(edges[best_last], y));
        }
        if (found.isNull()) {
            close_band();
            continue;
        }
        // Rows of one code overlap across; a stretch beside the band starts another one.
        if (rows > 0 && found.right() >= band.left() && found.left() <= band.right()) {
            band = band.united(found);
            ++rows;
        } else {
            close_band();
            band = found;
            rows = 1;
        }
    }
    close_band();
    return areas;
}

// Barcode values in the order found, each once. The bars are then painted over with the label's light
// colour: to the page-layout analysis of the text recognition, rows of thin bars look like a picture or a
// column of characters, and on a turned label they made it lose every line around them.
std::vector<std::string> read_barcodes(QImage& gray)
{
    std::vector<std::string> values;
    std::set<std::string> seen;
    auto keep = [&](const zbar::Symbol& symbol) {
        std::string value = symbol.get_data();
        if (!value.empty() && seen.insert(value).second)
            values.push_back(value);
    };
    const auto symbols = scan_codes(gray, gray.rect(), 0, 0);
    for (const auto& symbol : symbols) {
        keep(symbol);
        // Codes read across rows only: a code standing on its side is rare on a label and left as it is.
        auto orientation = symbol.get_orientation();
        if (orientation != zbar::ZBAR_ORIENT_UP && orientation != zbar::ZBAR_ORIENT_DOWN)
            continue;
        std::vector<QPoint> starts;
        for (int i = 0; i < symbol.get_location_size(); ++i)
            starts.emplace_back(symbol.get_location_x(i), symbol.get_location_y(i));
        whiten_bars(gray, starts);
    }
    if (!symbols.empty())
        return values;
    // None read in the whole picture: each area of bars is read again alone, with room around it. A band
    // of text lines is looked at too and gives nothing; only an area that gives a code is painted over.
    const int threshold = dark_threshold(gray);
    for (QRect area : bar_areas(gray, threshold)) {
        const int margin = std::max(4, area.height() / 10);
        area = area.adjusted(-2, -margin, 2, margin) & gray.rect();
        int lightest = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                lightest = std::max<int>(lightest, gray.constScanLine(y)[x]);
        const auto found = scan_codes(gray, area, area.width() / 5, static_cast<uchar>(lightest));
        for (const auto& symbol : found)
            keep(symbol);
        if (!found.empty())
            for (int y = area.top(); y <= area.bottom(); ++y)
                std::memset(gray.scanLine(y) + area.left(), lightest, static_cast<size_t>(area.width()));
    }
    return values;
}

// One character of a recognised line: where its text sits in the line's text, and its box in image pixels.
struct Symbol
{
    size_t begin = 0;
    size_t end = 0;
    QRect box;
};

// One recognised line: its text, its box in image pixels and its characters.
struct Line
{
    std::string text;
    QRect box;
    std::vector<Symbol> symbols;
};

QRect box_of(const tesseract::PageIterator& it, tesseract::PageIteratorLevel level)
{
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it.BoundingBox(level, &left, &top, &right, &bottom))
        return QRect();
    return QRect(QPoint(left, top), QPoint(right - 1, bottom - 1));
}

std::optional<std::string> line_text(tesseract::ResultIterator& it)
{
    std::unique_ptr<char[]> text(it.GetUTF8Text(tesseract::RIL_TEXTLINE));
    if (!text)
        return std::nullopt;
    std::string line = text.get();
    // Only the line terminator goes; the rest stays as recognised.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// The characters of the line `it` stands on, placed in `text` as the line's text has them: words one space
// apart. None when they do not make up that text.
std::vector<Symbol> line_symbols(const tesseract::ResultIterator& it, const std::string& text)
{
    tesseract::LTRResultIterator at(it);
    std::vector<Symbol> symbols;
    std::string rebuilt;
    for (;;) {
        if (!symbols.empty() && at.IsAtBeginningOf(tesseract::RIL_WORD))
            rebuilt += ' ';
        std::unique_ptr<char[]> symbol(at.GetUTF8Text(tesseract::RIL_SYMBOL));
        if (symbol) {
            const size_t begin = rebuilt.size();
            rebuilt += symbol.get();
            symbols.push_back({begin, rebuilt.size(), box_of(at, tesseract::RIL_SYMBOL)});
        }
        if (at.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_SYMBOL) || !at.Next(tesseract::RIL_SYMBOL))
            break;
    }
    if (rebuilt != text)
        symbols.clear();
    return symbols;
}

std::vector<Line> recognised_lines(tesseract::TessBaseAPI& api)
{
    std::vector<Line> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it)
        return lines;
    do {
        // A page without text still has one empty position, which gives no line.
        auto text = line_text(*it);
        if (!text)
            continue;
        Line line;
        line.text = std::move(*text);
        line.box = box_of(*it, tesseract::RIL_TEXTLINE);
        line.symbols = line_symbols(*it, line.text);
        lines.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
    return lines;
}

// Half-way between the darkest and the lightest grey of a box: what counts as ink in it.
int middle_grey(const QImage& gray, const QRect& box)
{
    int darkest = 255, lightest = 0;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x) {
            darkest = std::min<int>(darkest, gray.constScanLine(y)[x]);
            lightest = std::max<int>(lightest, gray.constScanLine(y)[x]);
        }
    return (darkest + lightest) / 2;
}

// The slope of the text in a line's box, found as the shear under which the rows of dark pixels stack up
// most sharply. The recogniser's own baseline follows the line's box and often gives half the slope of a
// label seen turned and in perspective.
double text_slope(const QImage& gray, const QRect& box)
{
    const int threshold = middle_grey(gray, box);
    std::vector<QPoint> dark;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (gray.constScanLine(y)[x] < threshold)
                dark.emplace_back(x - box.left(), y - box.top());
    double best = 0, best_score = -1;
    constexpr double widest = 0.15, step = 0.005; // about 8.5 degrees either way, by 0.3 degree
    const int reach = static_cast<int>(widest * box.width()) + 1;
    std::vector<long> rows(static_cast<size_t>(box.height() + 2 * reach + 1));
    for (double slope = -widest; slope <= widest + step / 2; slope += step) {
        std::fill(rows.begin(), rows.end(), 0);
        for (const QPoint& p : dark)
            ++rows[static_cast<size_t>(p.y() - std::lround(slope * p.x()) + reach)];
        double score = 0;
        for (size_t i = 1; i < rows.size(); ++i)
            score += static_cast<double>((rows[i] - rows[i - 1]) * (rows[i] - rows[i - 1]));
        if (score > best_score) {
            best_score = score;
            best = slope;
        }
    }
    return best;
}

// The band of a slanted line turned level, as a strip cut along the text through the middle of its box.
// The recogniser scales a whole line box to one height, so on a label photographed a little turned it gets
// characters squeezed into a box much taller than the text, and tilted, and misreads them.
QImage level_line(const QImage& gray, const QRect& box, double slope)
{
    const double angle = std::atan(slope);
    const double along_x = std::cos(angle), along_y = std::sin(angle);
    // The text's own height is the box's less what the slant adds to it.
    const double height = std::max(8.0, box.height() - std::abs(slope) * box.width());
    const double pad = height / 2;
    const int width = static_cast<int>(box.width() / along_x + 2 * pad), strip = static_cast<int>(2 * height);
    const double middle_x = box.left() + box.width() / 2.0, middle_y = box.top() + box.height() / 2.0;
    QImage out(width, strip, QImage::Format_Grayscale8);
    auto pixel = [&](int x, int y) {
        return gray.constScanLine(std::clamp(y, 0, gray.height() - 1))[std::clamp(x, 0, gray.width() - 1)];
    };
    for (int v = 0; v < out.height(); ++v) {
        uchar* row = out.scanLine(v);
        for (int u = 0; u < out.width(); ++u) {
            // Along the text by u, across it by v (downwards in the picture); bilinear between the four
            // nearest pixels, the photo's edge repeated beyond it.
            const double along = u - width / 2.0, across = v - strip / 2.0;
            const double x = middle_x + along * along_x - across * along_y;
            const double y = middle_y + along * along_y + across * along_x;
            const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
            const double fx = x - x0, fy = y - y0;
            const double value = (pixel(x0, y0) * (1 - fx) + pixel(x0 + 1, y0) * fx) * (1 - fy) +
                                 (pixel(x0, y0 + 1) * (1 - fx) + pixel(x0 + 1, y0 + 1) * fx) * fy;
            row[u] = static_cast<uchar>(std::lround(value));
        }
    }
    return out;
}

// Serial-number lines slanted by more than this (about 0.6 degrees) are read a second time made level; a
// label has one or two, and a picture full of such lines costs at most this many second readings, each
// about as long as the first reading of one line.
constexpr double slant_to_level = 0.01;
constexpr int max_second_readings = 2;

// A character's ink width against the usual one of its number: a digit is at most about as wide (a wide
// capital makes the usual width larger than a digit's), a round capital a fifth wider than a digit.
constexpr double narrow_as_digit = 1.06, wide_as_capital = 1.15;
constexpr size_t max_measured = 64;

// The ink of one character: the box of the dark patch that overlaps the character's box most, looked for a
// little beyond it, since the recogniser's boxes are approximate; and whether ink stands in the middle of that
// box, as the dot or the stroke inside a zero does and not the hollow of an O. Nothing when it cannot be told.
struct Ink
{
    QRect box;
    bool middle = false;
};

std::optional<Ink> character_ink(const QImage& gray, const QRect& box, int threshold, int reach)
{
    const QRect area = box.adjusted(-reach, -reach / 2, reach, reach / 2) & gray.rect();
    if (area.isEmpty() || box.width() < 2 || box.height() < 4)
        return std::nullopt;
    std::vector<int> patch(static_cast<size_t>(area.width()) * static_cast<size_t>(area.height()), -1);
    auto at = [&](int x, int y) -> int& {
        return patch[static_cast<size_t>(y - area.top()) * static_cast<size_t>(area.width()) +
                     static_cast<size_t>(x - area.left())];
    };
    int best_inside = 0, patches = 0;
    QRect best;
    for (int y0 = area.top(); y0 <= area.bottom(); ++y0)
        for (int x0 = area.left(); x0 <= area.right(); ++x0) {
            if (at(x0, y0) >= 0 || gray.constScanLine(y0)[x0] >= threshold)
                continue;
            // One patch, eight-connected.
            std::vector<QPoint> todo{{x0, y0}};
            at(x0, y0) = patches;
            int inside = 0;
            QRect found(x0, y0, 1, 1);
            while (!todo.empty()) {
                const QPoint p = todo.back();
                todo.pop_back();
                inside += box.contains(p);
                found |= QRect(p, QSize(1, 1));
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int x = p.x() + dx, y = p.y() + dy;
                        if (area.contains(x, y) && at(x, y) < 0 && gray.constScanLine(y)[x] < threshold) {
                            at(x, y) = patches;
                            todo.emplace_back(x, y);
                        }
                    }
            }
            ++patches;
            if (inside > best_inside) {
                best_inside = inside;
                best = found;
            }
        }
    // A patch that runs into the area's edge is joined to its neighbours: its width says nothing.
    if (best_inside == 0 || best.left() == area.left() || best.right() == area.right())
        return std::nullopt;
    Ink ink{best, false};
    const QPoint centre = best.center();
    const int dx = std::max(1, best.width() / 8), dy = std::max(1, best.height() / 8);
    for (int y = centre.y() - dy; y <= centre.y() + dy; ++y)
        for (int x = centre.x() - dx; x <= centre.x() + dx; ++x)
            ink.middle = ink.middle || gray.constScanLine(y)[x] < threshold;
    return ink;
}

// The serial number of a line with the characters its print contradicts put right. A recogniser reads a 0
// among capitals as O, or a 6 as G: the shapes are alike, but a zero with a dot or a stroke inside is no O,
// and in a font whose characters are not all as wide, a round capital is wider than a digit, the digits being
// all as wide as one another. So a character read as O or Q with ink in its middle, or no wider than the
// usual character of the number, is taken as a 0 (a G as a 6), and one read as a hollow 0 or a 6 much wider as
// the capital. Empty when nothing changes, or the characters cannot be measured.
std::string reshaped_serial(const QImage& gray, const Line& line)
{
    const auto span = serial_span(line.text);
    if (!span || line.symbols.empty())
        return {};
    const QRect box = line.box & gray.rect();
    if (box.isEmpty())
        return {};
    const int threshold = middle_grey(gray, box);
    // Characters as wide as most: not the narrow ones (1, I, J, L, T) nor the widest (M, W).
    const std::string usual = "023456789ABCDEFGHKNOPQRSUVXYZ";
    struct Measured
    {
        size_t begin;
        char text;
        Ink ink;
    };
    std::vector<Measured> measured;
    std::vector<int> advances;
    const Symbol* previous = nullptr;
    for (const Symbol& symbol : line.symbols) {
        if (symbol.begin < span->begin || symbol.end > span->end || symbol.end != symbol.begin + 1)
            continue;
        const char c = line.text[symbol.begin];
        if (previous && previous->end == symbol.begin && std::isalnum(static_cast<unsigned char>(c)) &&
            std::isalnum(static_cast<unsigned char>(line.text[previous->begin])))
            advances.push_back(symbol.box.center().x() - previous->box.center().x());
        previous = &symbol;
        // A serial number is short; a line of hundreds of characters is measured no further.
        if (usual.find(c) == std::string::npos || measured.size() > max_measured)
            continue;
        if (auto ink = character_ink(gray, symbol.box & gray.rect(), threshold, std::max(2, box.height() / 4)))
            measured.push_back({symbol.begin, c, *ink});
    }
    if (measured.size() < 4 || measured.size() > max_measured)
        return {};
    // Widths tell nothing in a font where every character takes the same room.
    std::sort(advances.begin(), advances.end());
    const bool same_room = advances.size() >= 3 && advances.front() > 0 &&
                           advances[advances.size() * 9 / 10] <= advances[advances.size() / 10] * 1.1;
    std::string text = line.text;
    for (size_t k = 0; k < measured.size(); ++k) {
        const char c = measured[k].text;
        if (std::string("OQG06").find(c) == std::string::npos)
            continue;
        std::vector<int> others;
        for (size_t j = 0; j < measured.size(); ++j)
            if (j != k)
                others.push_back(measured[j].ink.box.width());
        std::nth_element(others.begin(), others.begin() + others.size() / 2, others.end());
        const double ratio = measured[k].ink.box.width() / static_cast<double>(others[others.size() / 2]);
        const bool narrow = !same_room && ratio <= narrow_as_digit, wide = !same_room && ratio >= wide_as_capital;
        char& at = text[measured[k].begin];
        if ((c == 'O' || c == 'Q') && (measured[k].ink.middle || narrow))
            at = '0';
        else if (c == 'G' && narrow)
            at = '6';
        else if (c == '0' && !measured[k].ink.middle && wide)
            at = 'O';
        else if (c == '6' && wide)
            at = 'G';
    }
    if (text == line.text)
        return {};
    return serial_after_key(text);
}

// The lines that may hold the serial number: those that begin with a serial-number key as the page
// recognises them ("S/N", "SN", "Serial", "N° de série", "Numéro de série", the slash also as the strokes it
// is often read as); when no line has one, since the key itself may be the part misread, those holding a
// word of six or more capitals, digits and hyphens with a digit among them.
std::vector<size_t> serial_lines(const std::vector<Line>& lines)
{
    static const QRegularExpression key(
        QStringLiteral(R"(^\W{0,2}(s\s?[/|il1]?\s?n\b|serial|n\S{0,2}\s*de\s*s\S?rie|num\S?ro\s+de\s+s\S?rie))"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression word(QStringLiteral(R"((^|\s)(?=[A-Z-]*\d)[A-Z0-9-]{6,}(\s|$))"));
    std::vector<size_t> keyed, worded;
    for (size_t i = 0; i < lines.size(); ++i) {
        const QString text = QString::fromStdString(lines[i].text);
        if (key.match(text).hasMatch())
            keyed.push_back(i);
        else if (word.match(text).hasMatch())
            worded.push_back(i);
    }
    return keyed.empty() ? worded : keyed;
}

} // namespace

std::optional<std::string> decode_base64_strict(std::string_view text)
{
    if (text.size() % 4 != 0)
        return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=')
        ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    unsigned bits = 0;
    int count = 0;
    for (size_t i = 0; i < text.size() - padding; ++i) {
        int v = base64_value(static_cast<unsigned char>(text[i]));
        if (v < 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    // Leftover bits of the last group must be zero, as an encoder writes them.
    if ((bits & ((1u << count) - 1)) != 0)
        return std::nullopt;
    return out;
}

std::optional<std::string> photo_bytes(const std::string& photo)
{
    // Split at the first comma, drop empty pieces and keep the last one.
    auto comma = photo.find(',');
    std::string piece = comma == std::string::npos ? photo : photo.substr(comma + 1);
    if (piece.empty())
        piece = comma == std::string::npos ? std::string() : photo.substr(0, comma);
    if (piece.empty())
        return std::nullopt;
    auto bytes = decode_base64_strict(piece);
    if (!bytes || bytes->empty())
        return std::nullopt;
    return bytes;
}

nlohmann::json recognize(const nlohmann::json& request)
{
    auto photo = string_value(request, "photo");
    if (!photo)
        return {{"error", unreadable_photo}};
    auto bytes = photo_bytes(*photo);
    if (!bytes)
        return {{"error", unreadable_photo}};

    // Decoding a JPEG costs what its header declares, whatever size it is read at: a progressive
    // one holds the coefficients of the whole image. Over the budget, nothing is decoded. (Other
    // formats decode straight into the image, which the allocation limit bounds.)
    if (auto shape = lendra::jpeg::read_shape(*bytes); shape && !lendra::jpeg::within_budget(*shape))
        return {{"error", oversized_photo}};

    auto engine = std::async(std::launch::async, load_tesseract);

    QByteArray data = QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader::setAllocationLimit(image_allocation_limit_mb);
    QImageReader reader(&buffer);
    reader.setAutoTransform(true);
    QSize size = reader.size();
    if (size.isValid() && std::max(size.width(), size.height()) > max_recognition_side &&
        reader.supportsOption(QImageIOHandler::ScaledSize))
        reader.setScaledSize(size.scaled(max_recognition_side, max_recognition_side, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull())
        return {{"error", reader.errorString().toStdString()}};
    if (std::max(image.width(), image.height()) > max_recognition_side)
        image = image.scaled(max_recognition_side, max_recognition_side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    image = QImage();

    std::vector<std::string> barcodes;
    std::vector<std::string> lines;
    std::set<std::string> given;
    for (auto& value : read_barcodes(gray)) {
        barcodes.push_back(value);
        given.insert(value);
    }

    Tesseract api = engine.get();
    if (!api)
        return {{"error", "Reconnaissance de texte indisponible : modèles fra et eng introuvables."}};
    api->SetImage(gray.constBits(), gray.width(), gray.height(), 1, static_cast<int>(gray.bytesPerLine()));
    if (api->Recognize(nullptr) != 0)
        return {{"error", "La reconnaissance de texte a échoué."}};
    const std::vector<Line> found = recognised_lines(*api);
    for (const auto& line : found)
        given.insert(line.text);
    // A slanted line that may hold the serial number is read a second time made level; when that reading
    // differs from every line already given, it follows the first one, and the user picks the one that
    // matches the label.
    std::vector<size_t> again_lines = serial_lines(found);
    if (again_lines.size() > static_cast<size_t>(max_second_readings))
        again_lines.resize(max_second_readings);
    // Each of these lines' serial number is also offered with the characters its print contradicts put right.
    std::vector<std::string> reshaped;
    api->SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    for (size_t i = 0; i < found.size(); ++i) {
        lines.push_back(found[i].text);
        reshaped.resize(lines.size());
        const QRect box = found[i].box & gray.rect();
        if (std::find(again_lines.begin(), again_lines.end(), i) == again_lines.end() || box.width() < 8 ||
            box.height() < 8)
            continue;
        reshaped.back() = reshaped_serial(gray, found[i]);
        const double slope = text_slope(gray, box);
        if (std::abs(slope) < slant_to_level)
            continue;
        QImage level = level_line(gray, box, slope);
        api->SetImage(level.constBits(), level.width(), level.height(), 1, static_cast<int>(level.bytesPerLine()));
        if (api->Recognize(nullptr) != 0)
            continue;
        for (const auto& reading : recognised_lines(*api))
            if (!reading.text.empty() && given.insert(reading.text).second) {
                lines.push_back(reading.text);
                reshaped.push_back(reshaped_serial(level, reading));
            }
    }
    // The serial number itself, when a line names it, comes right after the barcodes.
    return {{"lines", offered_lines(barcodes, lines, reshaped)}};
}
