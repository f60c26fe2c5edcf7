// Content encryption and decryption throughput of security documents, beside
// OpenSSL's AES-128-CBC (the EVP interface, in 16 KiB calls as `openssl speed
// -evp aes-128-cbc` makes them) over the same sizes on the same machine; the
// ratios are printed after the runs. Each iteration encrypts (or decrypts) one
// whole document, so the 100000-round password hash is included; large sizes
// show the segment cipher's rate. Output streams are emptied and reused, so
// their pages are allocated only once.

#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sds/src/content_crypto.h"
#include "sds/src/streams.h"

namespace {

using qor::ComPtr;
using qor::IStream;

ComPtr<IStream> emptyStream() {
    ComPtr<IStream> s;
    sds::CreateFastStream(s.put());
    return s;
}

void rewind(IStream* s) {
    s->SetSize(0);
    s->Seek(0, qor::STREAM_SEEK_SET, nullptr);
}

ComPtr<IStream> plainStream(size_t size) {
    ComPtr<IStream> s;
    sds::CreateFastStream(s.put());
    std::string chunk(1 << 16, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    for (size_t done = 0; done < size; done += chunk.size()) {
        sds::WriteExact(s.get(), chunk.data(), static_cast<uint32_t>(std::min(chunk.size(), size - done)));
    }
    return s;
}

void BM_Encrypt(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    ComPtr<IStream> plain = plainStream(size);
    ComPtr<IStream> content = emptyStream();
    ComPtr<IStream> info = emptyStream();
    for (auto _ : state) {
        rewind(content.get());
        rewind(info.get());
        if (sds::EncryptDocumentWithPassword(plain.get(), content.get(), info.get(), u"benchmark-key") !=
            sds::kEncryptOk) {
            state.SkipWithError("encryption failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_Decrypt(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    ComPtr<IStream> plain = plainStream(size);
    ComPtr<IStream> content = emptyStream();
    ComPtr<IStream> info = emptyStream();
    ComPtr<IStream> out = emptyStream();
    sds::EncryptDocumentWithPassword(plain.get(), content.get(), info.get(), u"benchmark-key");
    for (auto _ : state) {
        rewind(out.get());
        if (sds::DecryptDocumentToStream(content.get(), info.get(), out.get(), u"benchmark-key") != sds::kDecryptOk) {
            state.SkipWithError("decryption failed");
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// OpenSSL's AES-128-CBC over `size` bytes in 16 KiB calls.
void openSslCbc(benchmark::State& state, bool encrypt) {
    const size_t size = static_cast<size_t>(state.range(0));
    std::vector<unsigned char> in(size, 0x5a);
    std::vector<unsigned char> out(size + 16);
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char iv[16] = {0};
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    for (auto _ : state) {
        if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) != 1) {
            state.SkipWithError("EVP_CipherInit_ex");
        }
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
        int n = 0;
        for (size_t at = 0; at < size; at += 16384) {
            EVP_CipherUpdate(ctx.get(), out.data() + at, &n, in.data() + at, static_cast<int>(std::min<size_t>(16384, size - at)));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void BM_OpenSslEncrypt(benchmark::State& state) { openSslCbc(state, true); }
void BM_OpenSslDecrypt(benchmark::State& state) { openSslCbc(state, false); }

BENCHMARK(BM_Encrypt)->Arg(64 << 10)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decrypt)->Arg(64 << 10)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslEncrypt)->Arg(64 << 10)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSslDecrypt)->Arg(64 << 10)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// Prints the runs as usual and keeps each one's rate for the ratio table.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it != run.counters.end() && !run.error_occurred) rates[run.benchmark_name()] = it->second;
        }
    }
    std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // `openssl speed -evp aes-128-cbc` measures encryption: both directions are
    // compared with OpenSSL's encryption rate, and decryption with its own too.
    std::printf("\n%-10s %12s %12s %12s %8s %12s %8s %8s\n", "size", "openssl enc", "sds enc", "", "enc/ssl",
                "sds dec", "dec/ssl", "dec/sslD");
    for (const char* size : {"65536", "16777216", "67108864"}) {
        auto rate = [&](const char* name) {
            auto it = reporter.rates.find(std::string(name) + "/" + size + "/");
            if (it == reporter.rates.end()) it = reporter.rates.find(std::string(name) + "/" + size);
            return it == reporter.rates.end() ? 0.0 : it->second / 1e6;
        };
        const double sslEnc = rate("BM_OpenSslEncrypt");
        const double sslDec = rate("BM_OpenSslDecrypt");
        const double enc = rate("BM_Encrypt");
        const double dec = rate("BM_Decrypt");
        if (sslEnc <= 0 || enc <= 0 || dec <= 0) continue;
        std::printf("%-10s %9.0f MB/s %9.0f MB/s %12s %8.2f %9.0f MB/s %8.2f %8.2f\n", size, sslEnc, enc, "",
                    enc / sslEnc, dec, dec / sslEnc, sslDec > 0 ? dec / sslDec : 0.0);
    }
    benchmark::Shutdown();
    return 0;
}
