// Content encryption and decryption throughput of security documents.
// Each iteration encrypts (or decrypts) one whole document, so the 100000-round
// password hash is included; large sizes show the segment cipher's rate. Output
// streams are emptied and reused, so their pages are allocated only once.
// Compare with `openssl speed -evp aes-128-cbc` (bench/sds/compare.sh).

#include <benchmark/benchmark.h>

#include <string>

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

BENCHMARK(BM_Encrypt)->Arg(64 << 10)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decrypt)->Arg(64 << 10)->Arg(16 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
