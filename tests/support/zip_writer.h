#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace lendra::testing {

// A ZIP written byte by byte, so that a test can give an entry any name, method, flag or declared
// size, including ones no archiver would write.
struct ZipEntry
{
    ZipEntry(std::string name, std::vector<std::uint8_t> data, std::uint16_t method = 8, std::uint16_t flags = 0,
             std::optional<std::uint32_t> declared_size = std::nullopt, std::optional<std::uint32_t> crc = std::nullopt)
        : name(std::move(name)), data(std::move(data)), method(method), flags(flags), declared_size(declared_size),
          crc(crc)
    {
    }

    std::string name;
    std::vector<std::uint8_t> data; // uncompressed
    std::uint16_t method = 8;       // 0 stored, 8 deflated, anything else written as stored bytes
    std::uint16_t flags = 0;        // bit 0: encrypted
    std::optional<std::uint32_t> declared_size;
    std::optional<std::uint32_t> crc;
    // Sizes given in a ZIP64 extra field (the 32-bit fields then say 0xFFFFFFFF): the
    // uncompressed size the central directory declares, and the one of the local header when it
    // is to say something else.
    std::optional<std::uint64_t> zip64_size;
    std::optional<std::uint64_t> zip64_local_size;
    // The entry's deflate stream as given, `data` left empty: its size and CRC are then the
    // declared ones (`declared_size` or `zip64_size`, `crc`).
    std::optional<std::vector<std::uint8_t>> deflated;
};

// A deflate stream of many zeros, its size and its CRC-32, made without deflating all of them.
struct DeflatedZeros
{
    std::vector<std::uint8_t> stream;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
};

// The end of the archive: a ZIP64 end record and its locator before the usual end record, the
// locator pointing where the test says.
struct ZipEnd
{
    bool zip64 = false;
    std::optional<std::uint64_t> zip64_record_at;
};

inline std::vector<std::uint8_t> deflate_raw(const std::vector<std::uint8_t>& data)
{
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::vector<std::uint8_t> out(deflateBound(&stream, data.size()));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    if (deflate(&stream, Z_FINISH) != Z_STREAM_END)
        throw std::runtime_error("deflate");
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// `mebibytes` MiB of zeros. One MiB deflated from a fresh state and flushed to a byte boundary
// refers to nothing before it, so the same bytes stand for every MiB; an empty final block ends
// the stream. About 1 KB a MiB.
inline DeflatedZeros deflated_zeros(std::uint64_t mebibytes)
{
    const std::vector<std::uint8_t> zeros(1 << 20, 0);
    z_stream stream{};
    if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    std::vector<std::uint8_t> block(deflateBound(&stream, zeros.size()) + 64);
    stream.next_in = const_cast<Bytef*>(zeros.data());
    stream.avail_in = static_cast<uInt>(zeros.size());
    stream.next_out = block.data();
    stream.avail_out = static_cast<uInt>(block.size());
    if (deflate(&stream, Z_FULL_FLUSH) != Z_OK || stream.avail_in != 0)
        throw std::runtime_error("deflate");
    block.resize(stream.total_out);
    deflateEnd(&stream);
    DeflatedZeros out;
    out.stream.reserve(block.size() * mebibytes + 2);
    auto block_crc = static_cast<std::uint32_t>(crc32(0, zeros.data(), static_cast<uInt>(zeros.size())));
    for (std::uint64_t i = 0; i < mebibytes; ++i) {
        out.stream.insert(out.stream.end(), block.begin(), block.end());
        out.crc = static_cast<std::uint32_t>(crc32_combine(out.crc, block_crc, static_cast<z_off_t>(zeros.size())));
    }
    // BFINAL=1, fixed codes, end of block.
    out.stream.push_back(0x03);
    out.stream.push_back(0x00);
    out.size = mebibytes << 20;
    return out;
}

inline std::vector<std::uint8_t> zip_bytes(const std::vector<ZipEntry>& entries, const ZipEnd& end = {})
{
    std::vector<std::uint8_t> out;
    auto u16 = [&out](std::uint32_t v) {
        out.push_back(v & 0xFF);
        out.push_back((v >> 8) & 0xFF);
    };
    auto u32 = [&](std::uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    auto u64 = [&](std::uint64_t v) {
        u32(static_cast<std::uint32_t>(v));
        u32(static_cast<std::uint32_t>(v >> 32));
    };
    // Extra field 0x0001: uncompressed, then compressed size.
    auto zip64_extra = [&](std::uint64_t size, std::uint64_t compressed) {
        u16(1);
        u16(16);
        u64(size);
        u64(compressed);
    };
    struct Written
    {
        std::uint32_t offset, crc, compressed, size;
    };
    std::vector<Written> written;
    for (const auto& entry : entries) {
        auto payload = entry.deflated ? *entry.deflated : entry.method == 8 ? deflate_raw(entry.data) : entry.data;
        Written w{static_cast<std::uint32_t>(out.size()),
                  entry.crc.value_or(static_cast<std::uint32_t>(crc32(0, entry.data.data(), entry.data.size()))),
                  static_cast<std::uint32_t>(payload.size()),
                  entry.declared_size.value_or(static_cast<std::uint32_t>(entry.data.size()))};
        written.push_back(w);
        u32(0x04034b50);
        u16(20);
        u16(entry.flags);
        u16(entry.method);
        u16(0);
        u16(0x21);
        u32(w.crc);
        bool zip64 = entry.zip64_size.has_value();
        u32(zip64 ? 0xFFFFFFFF : w.compressed);
        u32(zip64 ? 0xFFFFFFFF : w.size);
        u16(entry.name.size());
        u16(zip64 ? 20 : 0);
        out.insert(out.end(), entry.name.begin(), entry.name.end());
        if (zip64)
            zip64_extra(entry.zip64_local_size.value_or(*entry.zip64_size), payload.size());
        out.insert(out.end(), payload.begin(), payload.end());
    }
    auto directory = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        const auto& w = written[i];
        u32(0x02014b50);
        u16(0x0314);
        u16(20);
        u16(entry.flags);
        u16(entry.method);
        u16(0);
        u16(0x21);
        u32(w.crc);
        bool zip64 = entry.zip64_size.has_value();
        u32(zip64 ? 0xFFFFFFFF : w.compressed);
        u32(zip64 ? 0xFFFFFFFF : w.size);
        u16(entry.name.size());
        u16(zip64 ? 20 : 0);
        u16(0);
        u16(0);
        u16(0);
        u32(0100644u << 16);
        u32(w.offset);
        out.insert(out.end(), entry.name.begin(), entry.name.end());
        if (zip64)
            zip64_extra(*entry.zip64_size, w.compressed);
    }
    auto directory_size = static_cast<std::uint32_t>(out.size()) - directory;
    if (end.zip64) {
        auto record = out.size();
        u32(0x06064b50);
        u64(44);
        u16(0x0314);
        u16(45);
        u32(0);
        u32(0);
        u64(entries.size());
        u64(entries.size());
        u64(directory_size);
        u64(directory);
        u32(0x07064b50);
        u32(0);
        u64(end.zip64_record_at.value_or(record));
        u32(1);
    }
    u32(0x06054b50);
    u16(0);
    u16(0);
    u16(end.zip64 ? 0xFFFF : entries.size());
    u16(end.zip64 ? 0xFFFF : entries.size());
    u32(end.zip64 ? 0xFFFFFFFF : directory_size);
    u32(end.zip64 ? 0xFFFFFFFF : directory);
    u16(0);
    return out;
}

} // namespace lendra::testing
