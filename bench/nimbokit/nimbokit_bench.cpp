// The cloud SDK's transfers against devcloud on loopback, beside a plain libcurl client
// making the same calls over one reused handle:
//   upload:   upload slot, PUT of the bytes, file entry (no name check on either side)
//   download: download address, GET of the bytes into a file
// for one large file and for many small ones. Prints MB/s of each (the better of two
// runs, taken in turns) and their ratio.
//
//   build/bin/nimbokit_bench [large MB] [small files] [small KB] [sdk threads]
//   (default 200 MB, 1000 files of 16 KB, 1 worker per direction)

#include <curl/curl.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "nimbokit/include/nimbokit/nimbokit.h"
#include "platform/testing/test_env.h"
#include "tools/devcloud/testing/devcloud_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;
// The same id is written out as a literal in the seed JSON, in PlainClient's addresses and in the
// SDK calls ("100"), so a change here must be made in those places too.
constexpr int64_t kGroup = 100;
// Must equal the "sid" in the seed JSON in main: the SDK gets it through Session, the plain client
// sends it as a cookie.
constexpr char kSid[] = "sid-bench";

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Writes in blocks of 1 MiB, the last one cut to what is left: 16384 bytes go out as one short
// write, 200 MiB as 200 full ones. A size of 0 leaves an empty file, and a file already at the
// path is truncated.
void writeFile(const std::string& path, size_t size, char fill) {
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, fill);
    for (size_t left = size; left > 0;) {
        const size_t n = std::min(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Counts the final callbacks of a batch of SDK transfers. Only the last one wakes the
// waiter: a wake-up per transfer would charge the SDK with the bench's own thread switches.
class Batch {
public:
    // The count is fixed before the first transfer starts, so callbacks that arrive while others
    // are still being queued cannot complete the batch early.
    explicit Batch(int count) : count_(count) {}
    void done(bool ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ok) ++failed_;
        // The equality holds for one call, the one that brings finished_ up to count_. Notifying
        // with the mutex still held matters: the waiter cannot leave wait() and destroy this stack
        // object before notify_all has returned.
        if (++finished_ == count_) changed_.notify_all();
    }
    // Waits for all final calls; returns the failures.
    int wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is tested before sleeping, so a batch that finished before wait() was
        // called, or one with a count of 0, returns at once instead of missing its wake-up.
        changed_.wait(lock, [&] { return finished_ >= count_; });
        return failed_;
    }

private:
    // Guards finished_ and failed_, which SDK callbacks change while the bench thread waits.
    std::mutex mutex_;
    std::condition_variable changed_;
    const int count_;
    int finished_ = 0;
    int failed_ = 0;
};

// Turns the SDK's final call for one download into one Batch::done. Success and failure both have
// to report, or wait() would block forever. The reference is not owned; sdkRun keeps the batch
// alive until the last report.
class Download final : public nimbokit::DownloadCallback {
public:
    explicit Download(Batch& batch) : batch_(batch) {}
    void onProgress(double, double) override {}
    void onSuccess() override { batch_.done(true); }
    void onFailure(int, const std::string& type, const std::string& message) override {
        std::fprintf(stderr, "download failed: %s %s\n", type.c_str(), message.c_str());
        batch_.done(false);
    }

private:
    Batch& batch_;
};

// The upload counterpart of Download, under the same rule: one final call, one done(). The
// returned file info is ignored, because ids are looked up from devcloud later.
class Upload final : public nimbokit::UploadCallback {
public:
    explicit Upload(Batch& batch) : batch_(batch) {}
    void onPrepare(bool) override {}
    void onProgress(double, double) override {}
    void onSuccess(const nimbokit::FileInfoV3&) override { batch_.done(true); }
    void onFailure(int, const std::string& type, const std::string& message) override {
        std::fprintf(stderr, "upload failed: %s %s\n", type.c_str(), message.c_str());
        batch_.done(false);
    }

private:
    Batch& batch_;
};

// Points the SDK at devcloud: the main and API addresses are the same server, and the services
// that the bench does not call get empty strings.
class Urls final : public nimbokit::ServiceUrls {
public:
    explicit Urls(std::string main) : main_(std::move(main)) {}
    std::string mainUrl() override { return main_; }
    std::string apiUrl() override { return main_; }
    std::string partnerInvokeUrl() override { return {}; }
    std::string securityDocUrl() override { return {}; }
    std::string openApiUrl() override { return {}; }
    std::string valueAddedUrl() override { return {}; }

private:
    std::string main_;
};

// libcurl takes a return value other than size * count as a write error, so the full length is
// reported after the append.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

// fwrite returns whole items, hence the multiplication back to bytes. A short write, such as on a
// full disk, gives a smaller number and makes libcurl abort the transfer, which perform() then
// reports as false.
size_t writeToFile(char* data, size_t size, size_t count, void* user) {
    return std::fwrite(data, size, count, static_cast<FILE*>(user)) * size;
}

// A return of 0 at the end of the file tells libcurl that the body is over. The length announced
// through CURLOPT_INFILESIZE_LARGE has to match what is read here.
size_t readFromFile(char* buffer, size_t size, size_t count, void* user) {
    return std::fread(buffer, size, count, static_cast<FILE*>(user)) * size;
}

// The plain client: one easy handle, so the connection is reused.
class PlainClient {
public:
    PlainClient(const std::string& base, const std::string& ca) : base_(base), ca_(ca), curl_(curl_easy_init()) {}
    ~PlainClient() { curl_easy_cleanup(curl_); }

    // Two requests on the one handle: json() fetches the address, then the handle is reset and the
    // bytes are streamed to the target. An empty reply gives a null value whose url reads as an
    // empty string, so perform() fails and the result is false.
    bool download(int64_t fileId, const std::string& target) {
        const Json::Value info = json("GET", base_ + "/api/v3/groups/100/files/" + std::to_string(fileId) +
                                                 "/download?isblocks=false&action=download",
                                      "");
        FILE* out = std::fopen(target.c_str(), "wb");
        if (!out) return false;
        reset(info["fileinfo"]["url"].asString());
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, writeToFile);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, out);
        const bool ok = perform();
        // Closing writes out what stdio still buffers, so that cost falls inside the measured
        // time.
        std::fclose(out);
        return ok;
    }

    // Three steps that feed each other: the slot reply names the PUT address and its headers, the
    // PUT reply names the stored blob, and the POST makes a file entry for that blob. The name
    // goes into the query string unescaped, so it must need no URL encoding, as "large.bin" and
    // "f12" do not.
    bool upload(const std::string& local, const std::string& name, int64_t parentId) {
        const auto size = static_cast<int64_t>(std::filesystem::file_size(local));
        const Json::Value slot = json("GET", base_ + "/api/files/upload/request?groupid=100&parentid=" +
                                                 std::to_string(parentId) + "&size=" + std::to_string(size) +
                                                 "&name=" + name + "&method=PUT&store=zd4",
                                      "");
        FILE* in = std::fopen(local.c_str(), "rb");
        if (!in) return false;
        std::string body;
        reset(slot["upload_url"].asString());
        curl_slist* headers = nullptr;
        // Each member of put_auth becomes one request header: a key K with the value V is sent as
        // "K: V". Without the member the loop adds nothing.
        for (const std::string& key : slot["put_auth"].getMemberNames()) {
            headers = curl_slist_append(headers, (key + ": " + slot["put_auth"][key].asString()).c_str());
        }
        // A header name without a value makes libcurl leave that header out. Otherwise it may send
        // "Expect: 100-continue" with a larger body and wait for the server's answer before
        // sending the bytes.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl_, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(curl_, CURLOPT_READFUNCTION, readFromFile);
        curl_easy_setopt(curl_, CURLOPT_READDATA, in);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &body);
        const bool put = perform();
        std::fclose(in);
        // libcurl keeps a pointer to the list, not a copy, so it may be freed after perform() and
        // not before.
        curl_slist_free_all(headers);
        Json::Value stored;
        Json::Reader().parse(body, stored);
        Json::Value create(Json::objectValue);
        create["parentid"] = Json::Int64(parentId);
        create["name"] = name;
        create["groupid"] = Json::Int64(kGroup);
        create["size"] = Json::Int64(size);
        // Ties the entry to the uploaded bytes, under the name that the PUT reply gave them.
        create["sha1"] = stored["newfilename"];
        create["parent_path"] = Json::Value(Json::arrayValue);
        const Json::Value file = json("POST", base_ + "/api/v3/groups/100/files?store=zd4", Json::FastWriter().write(create));
        // The entry is requested even when the PUT failed, so both results are needed for a
        // success.
        return put && file["result"].asString() == "ok";
    }

private:
    // Clears the options of the previous request, such as its upload mode, header list and
    // callbacks, but keeps the live connection and the TLS session cache, which is what makes the
    // handle worth reusing. The CA file is an option too and must be set again each time.
    void reset(const std::string& url) {
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    }
    // Success means a finished transfer and status 200 exactly. Redirects are not followed, as
    // libcurl leaves that off by default, so a 302 counts as a failure.
    bool perform() {
        long status = 0;
        const bool ok = curl_easy_perform(curl_) == CURLE_OK;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return ok && status == 200;
    }
    // Sends one API call and parses the reply. Failure is not reported separately: callers notice
    // it by the fields missing from the value. The body is used for POST alone.
    Json::Value json(const char* method, const std::string& url, const std::string& body) {
        std::string reply;
        reset(url);
        // The cookie belongs to this request: the next reset() drops it, so the PUT and GET of the
        // file bytes go out without it.
        curl_easy_setopt(curl_, CURLOPT_COOKIE, (std::string("qor_sid=") + kSid).c_str());
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, appendBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &reply);
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        if (std::string(method) == "POST") {
            curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
            // Setting the fields also switches the request to POST. libcurl does not copy them, so
            // body must live until perform() returns; the caller's temporary does, as it lasts to
            // the end of the full expression.
            curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
        }
        perform();
        curl_slist_free_all(headers);
        Json::Value value;
        Json::Reader().parse(reply, value);
        return value;
    }

    std::string base_;
    std::string ca_;
    CURL* curl_;
};

// One line of the result table. bytes is the volume of a single run, and both times are the better
// of the two runs, not their sum.
struct Row {
    std::string name;
    double bytes = 0;
    double sdkSeconds = 0;
    double curlSeconds = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // The arguments are positional: to set the worker count, the three before it must be given as
    // well.
    const size_t largeMb = argc > 1 ? std::stoul(argv[1]) : 200;
    const int smallFiles = argc > 2 ? std::atoi(argv[2]) : 1000;
    const size_t smallKb = argc > 3 ? std::stoul(argv[3]) : 16;
    const int threads = argc > 4 ? std::atoi(argv[4]) : 1;

    qor::testing::ScopedTestEnv env;
    devcloud::testing::DevCloud cloud;
    if (!cloud.start()) {
        std::fprintf(stderr, "devcloud: %s\n", cloud.error().c_str());
        return 1;
    }
    cloud.seed(R"({"users": [{"id": 1, "name": "Bench", "sid": "sid-bench"}],
                   "groups": [{"id": 100, "name": "Team", "corpid": 7, "members": [{"id": 1, "role": "owner"}]}]})");
    // Each side uploads into a folder of its own, so the two can use the same file names without
    // meeting.
    const int64_t sdkFolder = cloud.makeFolder(kGroup, "sdk");
    const int64_t curlFolder = cloud.makeFolder(kGroup, "curl");
    cloud.exportCaBundle();
    curl_global_init(CURL_GLOBAL_DEFAULT);

    const std::string work = env.tmp() + "/bench";
    std::filesystem::create_directories(work + "/small");
    std::filesystem::create_directories(work + "/out-sdk");
    std::filesystem::create_directories(work + "/out-curl");
    const std::string large = work + "/large.bin";
    // Sizes are binary: 200 gives 209715200 bytes, and 16 KB below gives 16384. The speeds printed
    // at the end divide by 1e6 instead.
    writeFile(large, largeMb << 20, 'L');
    for (int i = 0; i < smallFiles; ++i) writeFile(work + "/small/f" + std::to_string(i), smallKb << 10, 's');

    nimbokit::Module* module = GetNimboModule();
    module->configService()->setServiceUrls(std::make_shared<Urls>(cloud.url()));
    // Applies to the SDK alone. The plain client runs one transfer after another whatever the
    // value, so with more workers the ratio also contains the gain from parallel transfers.
    module->configService()->setThreadCount(nimbokit::kDownload, threads);
    module->configService()->setThreadCount(nimbokit::kUpload, threads);
    std::unique_ptr<nimbokit::FileService> files(module->createFileService());
    const nimbokit::Session session(kSid, "1");
    PlainClient plain(cloud.url(), cloud.caPath());

    // Runs `count` SDK transfers made by `start` and waits for them.
    const auto sdkRun = [](int count, const std::function<void(int, Batch&)>& start) {
        Batch batch(count);
        const auto begin = Clock::now();
        for (int i = 0; i < count; ++i) start(i, batch);
        const int failed = batch.wait();
        if (failed) std::fprintf(stderr, "%d SDK transfers failed\n", failed);
        return secondsSince(begin);
    };
    const auto curlRun = [](int count, const std::function<bool(int)>& one) {
        const auto begin = Clock::now();
        int failed = 0;
        for (int i = 0; i < count; ++i) failed += one(i) ? 0 : 1;
        if (failed) std::fprintf(stderr, "%d curl transfers failed\n", failed);
        return secondsSince(begin);
    };
    const std::string sdkParent = std::to_string(sdkFolder);

    // Each side runs twice, in turns (sdk, curl, sdk, curl), and keeps its better time, so
    // neither gains from running second (warm caches on the service). Every upload sends
    // bytes of its own: the service keeps one blob per content.
    int round = 0;
    // Opening for both reading and writing keeps the file's other bytes; writing alone would
    // truncate it. The mark overwrites the start, "round 1 " being 8 bytes, so the size stays the
    // same as long as the file is longer than the mark.
    const auto stamp = [&round](const std::string& path) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        const std::string mark = "round " + std::to_string(round) + " ";
        file.write(mark.data(), static_cast<std::streamsize>(mark.size()));
    };
    const auto best = [&round](Row& row, const std::function<double()>& sdk, const std::function<double()>& curl) {
        // A start value above any real time, so the first turn replaces it.
        row.sdkSeconds = row.curlSeconds = 1e30;
        for (int turn = 0; turn < 2; ++turn) {
            // The number goes up before each side's run, so stamp() sees a new one every time: 1
            // to 4 for the large upload, 9 to 12 for the small ones.
            ++round;
            row.sdkSeconds = std::min(row.sdkSeconds, sdk());
            ++round;
            row.curlSeconds = std::min(row.curlSeconds, curl());
        }
    };
    const auto name = [](const std::string& base, int i) { return base + std::to_string(i); };

    std::vector<Row> rows;
    Row up{"upload " + std::to_string(largeMb) + " MB", double(largeMb << 20)};
    best(
        up,
        [&] {
            // Stamped before sdkRun starts its clock, so rewriting the mark is not timed.
            stamp(large);
            return sdkRun(1, [&](int, Batch& batch) {
                files->upload(session, "100", sdkParent, "large.bin", "", large, {}, std::make_shared<Upload>(batch),
                              {}, {}, "", false, false, "");
            });
        },
        [&] {
            stamp(large);
            return curlRun(1, [&](int) { return plain.upload(large, "large.bin", curlFolder); });
        });
    rows.push_back(up);

    Row down{"download " + std::to_string(largeMb) + " MB", double(largeMb << 20)};
    // Needs the upload above to have stored the file. Both sides then download this one copy, the
    // one in the SDK's folder.
    const std::string largeId = std::to_string(cloud.fileIdOf(kGroup, "sdk/large.bin"));
    best(
        down,
        [&] {
            return sdkRun(1, [&](int, Batch& batch) {
                files->download(session, largeId, work + "/out-sdk/large.bin", "100",
                                std::make_shared<Download>(batch), "download");
            });
        },
        [&] { return curlRun(1, [&](int) { return plain.download(std::stoll(largeId), work + "/out-curl/large.bin"); }); });
    rows.push_back(down);

    // Multiplied as doubles, so large arguments cannot overflow an int: 1000 files of 16 KB make
    // 16384000 bytes.
    Row smallUp{"upload " + std::to_string(smallFiles) + " x " + std::to_string(smallKb) + " KB",
                double(smallFiles) * double(smallKb << 10)};
    const auto stampSmall = [&] {
        for (int i = 0; i < smallFiles; ++i) stamp(work + "/small/" + name("f", i));
    };
    best(
        smallUp,
        [&] {
            stampSmall();
            return sdkRun(smallFiles, [&](int i, Batch& batch) {
                files->upload(session, "100", sdkParent, name("f", i), "", work + "/small/" + name("f", i), {},
                              std::make_shared<Upload>(batch), {}, {}, "", false, false, "");
            });
        },
        [&] {
            stampSmall();
            return curlRun(smallFiles,
                           [&](int i) { return plain.upload(work + "/small/" + name("f", i), name("f", i), curlFolder); });
        });
    rows.push_back(smallUp);

    Row smallDown{"download " + std::to_string(smallFiles) + " x " + std::to_string(smallKb) + " KB",
                  double(smallFiles) * double(smallKb << 10)};
    std::vector<int64_t> ids;
    // Looked up before the runs, so that the lookups are not timed. Position i holds the id of
    // file "f" + i, which both lambdas below rely on.
    for (int i = 0; i < smallFiles; ++i) ids.push_back(cloud.fileIdOf(kGroup, "sdk/" + name("f", i)));
    best(
        smallDown,
        [&] {
            return sdkRun(smallFiles, [&](int i, Batch& batch) {
                files->download(session, std::to_string(ids[i]), work + "/out-sdk/" + name("f", i), "100",
                                std::make_shared<Download>(batch), "download");
            });
        },
        [&] {
            return curlRun(smallFiles,
                           [&](int i) { return plain.download(ids[i], work + "/out-curl/" + name("f", i)); });
        });
    rows.push_back(smallDown);

    double load[3] = {};
    // The result is not checked: if the call fails, the zeros set above are printed.
    getloadavg(load, 3);
    std::printf("nimbokit (%d worker%s per direction) against libcurl, one reused handle; devcloud over TLS; "
                "load average %.2f %.2f %.2f\n",
                threads, threads == 1 ? "" : "s", load[0], load[1], load[2]);
    std::printf("%-28s %12s %12s %8s\n", "transfer", "nimbokit MB/s", "curl MB/s", "ratio");
    for (const Row& r : rows) {
        // 209715200 bytes in 0.5 s print as 419.4 MB/s. In the last column, a ratio above 1 means
        // that the SDK was faster.
        const double sdk = r.bytes / r.sdkSeconds / 1e6;
        const double curl = r.bytes / r.curlSeconds / 1e6;
        std::printf("%-28s %12.1f %12.1f %8.2f\n", r.name.c_str(), sdk, curl, sdk / curl);
    }
    files.reset();
    return 0;
}
