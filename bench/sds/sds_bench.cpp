// Encryption and decryption throughput of security documents, in three forms
// over the same sizes on the same machine; the ratios are printed after the runs.
//
//  - sds in memory: the format's work on paged memory streams (the password
//    hash, 100000 SHA-1 rounds, then 4096-byte segments, each AES-128-CBC under
//    its own IV). Streams are emptied and reused, and each benchmark runs once
//    before it is timed, so page allocation is not measured.
//  - OpenSSL doing the same work: the same iterated hash (SHA-1 through EVP),
//    each segment's IV hashed from the salt and its index, each segment
//    encrypted or decrypted as its own CBC chain through EVP.
//  - sds file to file, through the SD API: a plain file made into a document
//    file (SDCreateDocumentOfFile, SDExportDocumentToFile), and a document file
//    decrypted into a plain file (SDOpenDocumentOfFile,
//    SDExportPlainDocumentToFile), in a folder under $SDS_BENCH_DIR, else
//    $TMPDIR, else /tmp. The files are written and synced, as every export is.
//  - the disk's share of that: the same plain file copied into a new file,
//    synced and renamed over the target, as an export replaces its target.
//    File to file cannot beat the work in memory plus this copy (the floor).
//
// Each iteration handles one whole document, so it includes the password hash,
// a fixed cost per document that is measured on its own and also subtracted to
// give the content rate. Sizes start where the hash is a small part.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/text/text.h"
#include "sds/include/sds/sds.h"
#include "sds/src/content_crypto.h"
#include "sds/src/encryption_info.h"
#include "sds/src/streams.h"

namespace {

using qor::ComPtr;
using qor::IStream;

const char16_t kPassword[] = u"benchmark-key";
constexpr int64_t kSizes[] = {16 << 20, 100 << 20, 256 << 20};
// File to file stops at 100 MiB: the larger size adds time, not insight.
constexpr int64_t kFileSizes[] = {16 << 20, 100 << 20};

// The benchmarks cannot run without their streams and files.
void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }
}

void require(qor::HRESULT hr, const char* what) { require(SUCCEEDED(hr), what); }

ComPtr<IStream> emptyStream() {
    ComPtr<IStream> s;
    require(sds::CreateFastStream(s.put()), "CreateFastStream");
    return s;
}

void rewind(IStream* s) {
    require(s->SetSize(0), "SetSize");
    require(s->Seek(0, qor::STREAM_SEEK_SET, nullptr), "Seek");
}

// Plain bytes of every value, the same for every form.
std::string plainChunk() {
    std::string chunk(1 << 16, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    return chunk;
}

ComPtr<IStream> plainStream(size_t size) {
    ComPtr<IStream> s = emptyStream();
    const std::string chunk = plainChunk();
    for (size_t done = 0; done < size; done += chunk.size()) {
        require(sds::WriteExact(s.get(), chunk.data(), static_cast<uint32_t>(std::min(chunk.size(), size - done))),
                "WriteExact");
    }
    return s;
}

bool encryptOnce(IStream* plain, IStream* content, IStream* info) {
    rewind(content);
    rewind(info);
    return sds::EncryptDocumentWithPassword(plain, content, info, kPassword) == sds::kEncryptOk;
}

bool decryptOnce(IStream* content, IStream* info, IStream* out) {
    rewind(out);
    return sds::DecryptDocumentToStream(content, info, out, kPassword) == sds::kDecryptOk;
}

void BM_Encrypt(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    ComPtr<IStream> plain = plainStream(size);
    ComPtr<IStream> content = emptyStream();
    ComPtr<IStream> info = emptyStream();
    if (!encryptOnce(plain.get(), content.get(), info.get())) state.SkipWithError("encryption failed");
    for (auto _ : state) {
        if (!encryptOnce(plain.get(), content.get(), info.get())) state.SkipWithError("encryption failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Decrypt(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    ComPtr<IStream> plain = plainStream(size);
    ComPtr<IStream> content = emptyStream();
    ComPtr<IStream> info = emptyStream();
    ComPtr<IStream> out = emptyStream();
    if (!encryptOnce(plain.get(), content.get(), info.get()) || !decryptOnce(content.get(), info.get(), out.get())) {
        state.SkipWithError("round trip failed");
    }
    for (auto _ : state) {
        if (!decryptOnce(content.get(), info.get(), out.get())) state.SkipWithError("decryption failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The fixed cost of one document: checking the password against its record
// (the password hash and the key steps behind it). Encryption pays the same
// hash once when it makes the record.
void BM_PasswordCheck(benchmark::State& state) {
    sds::KEncryptionInfo record;
    if (!record.InitKeysForPassword(sds::PasswordBytes(kPassword))) state.SkipWithError("record failed");
    for (auto _ : state) {
        if (!record.CheckPassword(kPassword)) state.SkipWithError("password refused");
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- OpenSSL doing the same work --------------------------------------------

using DigestCtx = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;

void sha1(EVP_MD_CTX* ctx, const unsigned char* a, size_t an, const unsigned char* b, size_t bn,
          unsigned char* out) {
    EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
    EVP_DigestUpdate(ctx, a, an);
    EVP_DigestUpdate(ctx, b, bn);
    EVP_DigestFinal_ex(ctx, out, nullptr);
}

// The password hash: H0 = SHA-1(salt || password), Hn+1 = SHA-1(LE32(n) || Hn),
// then the content key's block hash.
void deriveKey(EVP_MD_CTX* ctx, unsigned char* key) {
    const unsigned char salt[16] = {7};
    const std::string password = sds::PasswordBytes(kPassword);
    unsigned char round[4 + 20];
    sha1(ctx, salt, sizeof salt, reinterpret_cast<const unsigned char*>(password.data()), password.size(),
         round + 4);
    for (uint32_t i = 0; i < sds::kDefaultSpinCount; ++i) {
        for (int k = 0; k < 4; ++k) round[k] = static_cast<unsigned char>(i >> (8 * k));
        sha1(ctx, round, sizeof round, nullptr, 0, round + 4);
    }
    const unsigned char block[8] = {0x2b, 0xe8, 0x74, 0x16, 0xa9, 0x53, 0xcd, 0x30};
    unsigned char digest[20];
    sha1(ctx, round + 4, 20, block, sizeof block, digest);
    std::memcpy(key, digest, 16);
}

// Key derivation, then each 4096-byte segment under its own IV (the first 16
// bytes of SHA-1(key-data salt || LE32(index))) as its own CBC chain.
void openSslDocument(benchmark::State& state, bool encrypt) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(size + 8 + 16, 0x5a);
    std::vector<unsigned char> out(size + 8 + 16);
    DigestCtx digest(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const unsigned char keySalt[16] = {9};
    auto run = [&] {
        unsigned char key[16];
        deriveKey(digest.get(), key);
        if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1) {
            state.SkipWithError("EVP_CipherInit_ex");
        }
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        std::memcpy(out.data(), in.data(), 8);
        uint32_t index = 0;
        for (size_t at = 0; at < size; at += sds::kSegmentSize, ++index) {
            unsigned char le[4];
            for (int k = 0; k < 4; ++k) le[k] = static_cast<unsigned char>(index >> (8 * k));
            unsigned char iv[20];
            sha1(digest.get(), keySalt, sizeof keySalt, le, sizeof le, iv);
            EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv, -1);
            const int length = static_cast<int>((std::min<size_t>(sds::kSegmentSize, size - at) + 15) / 16 * 16);
            int n = 0;
            EVP_CipherUpdate(ctx.get(), out.data() + 8 + at, &n, in.data() + 8 + at, length);
        }
        benchmark::DoNotOptimize(out.data());
    };
    run();
    for (auto _ : state) run();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_OpenSslEncrypt(benchmark::State& state) { openSslDocument(state, true); }
void BM_OpenSslDecrypt(benchmark::State& state) { openSslDocument(state, false); }

// ---- sds file to file -------------------------------------------------------

std::filesystem::path& benchDir() {
    static std::filesystem::path dir;
    return dir;
}

std::u16string pathIn(const char* name) { return qor::u16((benchDir() / name).string()); }

// A plain file of `size` bytes at the path, unless it is there already.
void writePlainFile(const std::u16string& path, size_t size) {
    const std::string native = qor::utf16ToUtf8(path);
    std::error_code ec;
    if (std::filesystem::file_size(native, ec) == size && !ec) return;
    std::ofstream file(native, std::ios::binary | std::ios::trunc);
    const std::string chunk = plainChunk();
    for (size_t done = 0; done < size; done += chunk.size()) {
        file.write(chunk.data(), static_cast<std::streamsize>(std::min(chunk.size(), size - done)));
    }
    require(static_cast<bool>(file.flush()), "writing the plain file");
}

// One plain file made into a document file, registered as the service would
// (a document id and a ticket) so that it opens again; its key when asked.
bool encryptFile(const std::u16string& plain, const std::u16string& document, std::u16string* key = nullptr) {
    ISDSecurityDocument* doc = nullptr;
    if (SDCreateDocumentOfFile(plain.c_str(), &doc) != SD_OK) return false;
    bool ok = doc->SetDocGuid(u"{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}") == SD_OK &&
              doc->SetTicket(u"OnlineTicket", u"b25saW5lLXRpY2tldA==") == SD_OK &&
              SDExportDocumentToFile(doc, document.c_str()) == SD_OK;
    if (ok && key) *key = doc->GetSecretKey();
    SDCloseDocument(doc);
    return ok;
}

// One document file decrypted into a plain file.
bool decryptFile(const std::u16string& document, const std::u16string& key, const std::u16string& plain) {
    ISDSecurityDocument* doc = nullptr;
    if (SDOpenDocumentOfFile(document.c_str(), &doc) != SD_OK) return false;
    bool ok = doc->SetSecretKey(key.c_str()) == SD_OK;
    ok = ok && SDExportPlainDocumentToFile(doc, plain.c_str()) == SD_OK;
    SDCloseDocument(doc);
    return ok;
}

void BM_FileEncrypt(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::u16string plain = pathIn("plain.doc");
    const std::u16string document = pathIn("secured.doc");
    writePlainFile(plain, size);
    if (!encryptFile(plain, document)) state.SkipWithError("encryption failed");
    for (auto _ : state) {
        if (!encryptFile(plain, document)) state.SkipWithError("encryption failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_FileDecrypt(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::u16string plain = pathIn("plain.doc");
    const std::u16string document = pathIn("secured.doc");
    const std::u16string decrypted = pathIn("decrypted.doc");
    writePlainFile(plain, size);
    std::u16string key;
    if (!encryptFile(plain, document, &key) || !decryptFile(document, key, decrypted)) {
        state.SkipWithError("round trip failed");
    }
    for (auto _ : state) {
        if (!decryptFile(document, key, decrypted)) state.SkipWithError("decryption failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The plain file read and written into a new file beside the target, synced and
// renamed over it: what an export of the same bytes costs the disk.
bool copyFile(const std::string& from, const std::string& to) {
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string temporary = to + ".tmp";
    const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = in >= 0 && out >= 0;
    std::vector<char> buffer(1 << 20);
    for (ssize_t n = 0; ok && (n = read(in, buffer.data(), buffer.size())) != 0;) {
        ok = n > 0 && write(out, buffer.data(), static_cast<size_t>(n)) == n;
    }
    ok = ok && fsync(out) == 0;
    if (in >= 0) close(in);
    if (out >= 0) ok = close(out) == 0 && ok;
    return ok && rename(temporary.c_str(), to.c_str()) == 0;
}

void BM_FileCopy(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const std::u16string plain = pathIn("plain.doc");
    writePlainFile(plain, size);
    const std::string from = qor::utf16ToUtf8(plain);
    const std::string to = (benchDir() / "copy.doc").string();
    if (!copyFile(from, to)) state.SkipWithError("copy failed");
    for (auto _ : state) {
        if (!copyFile(from, to)) state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Rates are of wall time: file to file waits for the disk.
void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kSizes) b->Arg(size);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void fileSizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kFileSizes) b->Arg(size);
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_PasswordCheck)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Encrypt)->Apply(sizes);
BENCHMARK(BM_OpenSslEncrypt)->Apply(sizes);
BENCHMARK(BM_FileEncrypt)->Apply(fileSizes);
BENCHMARK(BM_Decrypt)->Apply(sizes);
BENCHMARK(BM_OpenSslDecrypt)->Apply(sizes);
BENCHMARK(BM_FileDecrypt)->Apply(fileSizes);
BENCHMARK(BM_FileCopy)->Apply(fileSizes);

// Prints the runs as usual and keeps each one's rate for the ratio table.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            std::string name = run.benchmark_name();
            const std::string suffix = "/real_time";
            if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                name.resize(name.size() - suffix.size());
            }
            for (const char* counter : {"bytes_per_second", "items_per_second"}) {
                auto it = run.counters.find(counter);
                if (it != run.counters.end()) rates[name] = it->second;
            }
        }
    }

    // Per second; 0 when the run is missing.
    double rate(const std::string& name) const {
        auto it = rates.find(name);
        return it == rates.end() ? 0.0 : it->second;
    }

private:
    std::map<std::string, double> rates;
};

// Size over (time per document - the fixed hash time), in bytes per second.
double contentRate(double size, double documentRate, double hashSeconds) {
    const double seconds = size / documentRate - hashSeconds;
    return seconds > 0 ? size / seconds : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* base = std::getenv("SDS_BENCH_DIR");
    if (!base || !*base) base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/sds_bench.XXXXXX";
    require(mkdtemp(pattern.data()) != nullptr, "making the bench folder");
    benchDir() = pattern;
    const std::string templates = std::string(QOR_SOURCE_DIR) + "/sds/";
    require(SDSetTemplateDiretory(qor::u16(templates).c_str()) == SD_OK, "SDSetTemplateDiretory");

    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::error_code ec;
    std::filesystem::remove_all(benchDir(), ec);

    const double checks = reporter.rate("BM_PasswordCheck");
    const double hash = checks > 0 ? 1 / checks : 0.0;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("\nload average %.2f %.2f %.2f; password check (fixed per document) %.2f ms\n", load[0], load[1],
                load[2], hash * 1e3);
    std::printf("MB/s of whole documents: OpenSSL doing the format's work in memory, sds doing it in memory,\n"
                "and sds file to file; content: sds in memory less the password check; sds/ssl divides sds in\n"
                "memory by OpenSSL, file/mem sds file to file by sds in memory, file/ssl sds file to file by\n"
                "OpenSSL in memory; floor: sds in memory plus copying the file (time added), file/flr sds file\n"
                "to file by that floor\n");
    for (const char* direction : {"Encrypt", "Decrypt"}) {
        std::printf("\n%-9s %8s %8s %8s %8s %8s %8s %8s %8s %8s\n", direction, "ssl", "sds mem", "content",
                    "sds/ssl", "sds file", "file/mem", "file/ssl", "floor", "file/flr");
        for (int64_t size : kSizes) {
            const std::string arg = "/" + std::to_string(size);
            const double ssl = reporter.rate(std::string("BM_OpenSsl") + direction + arg);
            const double memory = reporter.rate(std::string("BM_") + direction + arg);
            const double file = reporter.rate(std::string("BM_File") + direction + arg);
            const double copy = reporter.rate("BM_FileCopy" + arg);
            const double floor = memory > 0 && copy > 0 ? 1 / (1 / memory + 1 / copy) : 0.0;
            std::printf("%-6lld MiB", static_cast<long long>(size >> 20));
            auto cell = [](double mbs) {
                if (mbs > 0) std::printf(" %8.0f", mbs / 1e6);
                else std::printf(" %8s", "-");
            };
            auto ratio = [](double a, double b) {
                if (a > 0 && b > 0) std::printf(" %7.2fx", a / b);
                else std::printf(" %8s", "-");
            };
            cell(ssl);
            cell(memory);
            cell(memory > 0 ? contentRate(static_cast<double>(size), memory, hash) : 0);
            ratio(memory, ssl);
            cell(file);
            ratio(file, memory);
            ratio(file, ssl);
            cell(floor);
            ratio(file, floor);
            std::printf("\n");
        }
    }
    benchmark::Shutdown();
    return 0;
}
