// Content encryption and decryption throughput of security documents, beside
// OpenSSL's AES-128-CBC (the EVP interface, in 16 KiB calls as `openssl speed
// -evp aes-128-cbc` makes them) in the same direction, over the same sizes on
// the same machine; the ratios are printed after the runs.
//
// Each iteration encrypts (or decrypts) one whole document, so it includes the
// password hash (100000 SHA-1 rounds), a fixed cost per document that is
// measured on its own and also subtracted to give the content rate. Sizes
// start where the hash is a small part. Streams are paged memory streams,
// emptied and reused, and each benchmark runs once before it is timed, so page
// allocation is not measured.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sds/src/content_crypto.h"
#include "sds/src/encryption_info.h"
#include "sds/src/streams.h"

namespace {

using qor::ComPtr;
using qor::IStream;

const char16_t kPassword[] = u"benchmark-key";
constexpr int64_t kSizes[] = {16 << 20, 64 << 20, 256 << 20};

// The benchmarks cannot run without their streams.
void require(qor::HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s failed: 0x%08x\n", what, static_cast<unsigned>(hr));
        std::exit(1);
    }
}

ComPtr<IStream> emptyStream() {
    ComPtr<IStream> s;
    require(sds::CreateFastStream(s.put()), "CreateFastStream");
    return s;
}

void rewind(IStream* s) {
    require(s->SetSize(0), "SetSize");
    require(s->Seek(0, qor::STREAM_SEEK_SET, nullptr), "Seek");
}

ComPtr<IStream> plainStream(size_t size) {
    ComPtr<IStream> s = emptyStream();
    std::string chunk(1 << 16, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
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

// OpenSSL's AES-128-CBC over `size` bytes in 16 KiB calls.
void openSslCbc(benchmark::State& state, bool encrypt) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(size, 0x5a);
    std::vector<unsigned char> out(size + 16);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char iv[16] = {0};
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    auto run = [&] {
        if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) {
            state.SkipWithError("EVP_CipherInit_ex");
        }
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        int n = 0;
        for (size_t at = 0; at < size; at += 16384) {
            EVP_CipherUpdate(ctx.get(), out.data() + at, &n, in.data() + at,
                             static_cast<int>(std::min<size_t>(16384, size - at)));
        }
        benchmark::DoNotOptimize(out.data());
    };
    run();
    for (auto _ : state) run();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_OpenSslEncrypt(benchmark::State& state) { openSslCbc(state, true); }
void BM_OpenSslDecrypt(benchmark::State& state) { openSslCbc(state, false); }

void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t size : kSizes) b->Arg(size);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_PasswordCheck)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encrypt)->Apply(sizes);
BENCHMARK(BM_OpenSslEncrypt)->Apply(sizes);
BENCHMARK(BM_Decrypt)->Apply(sizes);
BENCHMARK(BM_OpenSslDecrypt)->Apply(sizes);

// Prints the runs as usual and keeps each one's rate for the ratio table.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            for (const char* counter : {"bytes_per_second", "items_per_second"}) {
                auto it = run.counters.find(counter);
                if (it != run.counters.end()) rates[run.benchmark_name()] = it->second;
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
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double checks = reporter.rate("BM_PasswordCheck");
    const double hash = checks > 0 ? 1 / checks : 0.0;
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("\nload average %.2f %.2f %.2f; password check (fixed per document) %.2f ms\n", load[0], load[1],
                load[2], hash * 1e3);
    std::printf("MB/s; sds whole documents, and their content alone (less the password check);\n"
                "each ratio divides by OpenSSL in the same direction\n");
    std::printf("%-6s %8s %8s %8s %8s %8s | %8s %8s %8s %8s %8s\n", "MiB", "ssl enc", "sds enc", "content", "enc",
                "content", "ssl dec", "sds dec", "content", "dec", "content");
    for (int64_t size : kSizes) {
        const std::string arg = "/" + std::to_string(size);
        std::printf("%-6lld", static_cast<long long>(size >> 20));
        // One direction: OpenSSL, sds, sds content, and the two ratios; blanks
        // for a direction that did not run (a filtered run).
        auto direction = [&](const char* ssl, const char* sds, const char* end) {
            const double sslRate = reporter.rate(ssl + arg);
            const double sdsRate = reporter.rate(sds + arg);
            if (sslRate <= 0 || sdsRate <= 0) {
                std::printf(" %44s%s", "", end);
                return;
            }
            const double content = contentRate(static_cast<double>(size), sdsRate, hash);
            std::printf(" %8.0f %8.0f %8.0f %7.2fx %7.2fx%s", sslRate / 1e6, sdsRate / 1e6, content / 1e6,
                        sdsRate / sslRate, content / sslRate, end);
        };
        direction("BM_OpenSslEncrypt", "BM_Encrypt", " |");
        direction("BM_OpenSslDecrypt", "BM_Decrypt", "\n");
    }
    benchmark::Shutdown();
    return 0;
}
