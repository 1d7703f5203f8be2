/*
 * Exercises the command table, which maps command names to handlers. It covers how `run` and
 * `dispatch` read JSON arguments, word their refusals, enforce size bounds and consume byte
 * uploads, and also the platform and data-folder commands built by make_command_table. Most tests
 * build a fresh table from echo_table, whose handlers bump a shared counter so a test can tell
 * whether a command's own work started. Uploads are kept in a map keyed by name and referenced
 * from the arguments as {"$upload": name}, and the tests check that a call leaves the map empty
 * whether or not it took them. The Window helper plays a caller that runs queued jobs on its own
 * threads, to test ordering while another program holds the database lock.
 */
#include "commands.h"

#include "command_fixture.h"
#include "raw_db.h"
#include "temp_dir.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/stat.h>

using namespace lendra::commands;
using lendra::testing::TempDir;
using lendra::testing::TestPlatform;

namespace {

// Commands whose handlers echo what they read, to watch the argument rules at work.
CommandTable echo_table(int* runs)
{
    CommandTable table;
    table.add("echo_text", Runs::at_once, [runs](const Args& args) -> Reply {
        auto text = args.string("text");
        if (!text)
            return std::move(text).take_error();
        ++*runs; // the command's own work starts only once its arguments are read
        return to_json(*text);
    });
    // Unlike echo_text, the remaining handlers count before reading, so a run that ends in an
    // argument error still counts as started.
    table.add("echo_flag", Runs::at_once, [runs](const Args& args) -> Reply {
        ++*runs;
        auto flag = args.boolean("enabled");
        if (!flag)
            return std::move(flag).take_error();
        return to_json(*flag);
    });
    table.add("echo_bytes", Runs::worker, [runs](const Args& args) -> Reply {
        ++*runs;
        auto bytes = args.bytes("bytes");
        if (!bytes)
            return std::move(bytes).take_error();
        return to_json(bytes->size());
    });
    table.add("echo_optional", Runs::at_once, [runs](const Args& args) -> Reply {
        ++*runs;
        // Gives an optional inside a result: the outer check catches a wrong type, the inner one
        // tells an absent or null key from a present string.
        auto text = args.optional_string("serialPhoto");
        if (!text)
            return std::move(text).take_error();
        return *text ? to_json(**text) : null_reply();
    });
    table.add("echo_record", Runs::at_once, [runs](const Args& args) -> Reply {
        ++*runs;
        // The reader lambda receives the raw `item` value; its errors come back prefixed with the
        // key and command name, as the echo_record cases show.
        auto name = args.record<std::string>("item", [](lendra::json_read::Value value) -> lendra::Result<std::string> {
            LENDRA_TRY(lendra::json_read::expect_object(value, "NewItem"));
            return lendra::json_read::required_string(value, "name");
        });
        if (!name)
            return std::move(name).take_error();
        return to_json(*name);
    });
    // The exception's message becomes the reply's error text unchanged, as the last case checks.
    table.add("explodes", Runs::at_once, [](const Args&) -> Reply { throw std::runtime_error("out of range"); });
    return table;
}

// One call and its expected outcome: the reply's value when ok is true, its error text otherwise.
struct Case
{
    const char* command;
    const char* args;
    bool ok;
    std::string answer;
};

} // namespace

TEST(CommandTable, ReadsArgumentsAndRejectsMalformedRequestsWithTheirExactTexts)
{
    // Extra keys are ignored, a null key reads as missing, byte elements must be integers from 0
    // to 255, and an optional string accepts absence, null or an empty string alike.
    const Case cases[] = {
        {"echo_text", R"({"text":"Sony FX30"})", true, R"("Sony FX30")"},
        {"echo_text", R"({"text":"é","extra":[1,2]})", true, R"("é")"},
        {"echo_text", "{}", false, "command echo_text missing required key text"},
        {"echo_text", R"({"text":null})", false, "command echo_text missing required key text"},
        {"echo_text", R"({"text":5})", false,
         "invalid args `text` for command `echo_text`: invalid type: integer `5`, expected a string"},
        {"echo_flag", R"({"enabled":"yes"})", false,
         "invalid args `enabled` for command `echo_flag`: invalid type: string \"yes\", expected a boolean"},
        {"echo_flag", R"({"enabled":false})", true, "false"},
        {"echo_bytes", R"({"bytes":[0,37,80,255]})", true, "4"},
        {"echo_bytes", R"({"bytes":[0,256]})", false,
         "invalid args `bytes` for command `echo_bytes`: invalid value: integer `256`, expected u8"},
        {"echo_bytes", R"({"bytes":[-1]})", false,
         "invalid args `bytes` for command `echo_bytes`: invalid value: integer `-1`, expected u8"},
        {"echo_bytes", R"({"bytes":[1.5]})", false,
         "invalid args `bytes` for command `echo_bytes`: invalid type: floating point `1.5`, expected u8"},
        {"echo_bytes", R"({"bytes":"JVBERi0="})", false,
         "invalid args `bytes` for command `echo_bytes`: invalid type: string \"JVBERi0=\", expected a sequence"},
        {"echo_optional", "{}", true, "null"},
        {"echo_optional", R"({"serialPhoto":null})", true, "null"},
        {"echo_optional", R"({"serialPhoto":""})", true, R"("")"},
        {"echo_optional", R"({"serialPhoto":true})", false,
         "invalid args `serialPhoto` for command `echo_optional`: invalid type: boolean `true`, expected a string"},
        {"echo_record", "{}", false, "command echo_record missing required key item"},
        {"echo_record", R"({"item":{}})", false, "invalid args `item` for command `echo_record`: missing field `name`"},
        {"echo_record", R"({"item":[]})", false,
         "invalid args `item` for command `echo_record`: invalid type: sequence, expected struct NewItem"},
        {"echo_record", R"({"item":{"name":"Caméra"}})", true, R"("Caméra")"},
        {"nope", "{}", false, "Command nope not found"},
        {"explodes", "{}", false, "out of range"},
    };
    // Each case gets its own table and counter, so no case sees another's runs.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        int runs = 0;
        auto table = echo_table(&runs);
        auto reply = table.run(c.command, c.args);
        // Prints the reply text on a mismatch so a failing case shows what actually came back.
        ASSERT_EQ(reply.ok(), c.ok) << (reply.ok() ? reply.value() : reply.error());
        EXPECT_EQ(c.ok ? reply.value() : reply.error(), c.answer);
    }
}

// Large byte arrays travel ahead of the call and are named in its arguments; each is used once.
TEST(CommandTable, BytesSentAheadAreTakenOnceByName)
{
    int runs = 0;
    auto table = echo_table(&runs);
    Uploads uploads;
    uploads["a1"] = std::vector<std::uint8_t>(3'000'000, 7);
    // The cases share one map and run in order: the first takes a1, so the second finds nothing
    // under that name.
    const Case cases[] = {
        {"echo_bytes", R"({"bytes":{"$upload":"a1"}})", true, "3000000"},
        {"echo_bytes", R"({"bytes":{"$upload":"a1"}})", false,
         "invalid args `bytes` for command `echo_bytes`: no bytes were sent under `a1`"},
        {"echo_bytes", R"({"bytes":{"$upload":7}})", false,
         "invalid args `bytes` for command `echo_bytes`: invalid type: integer `7`, expected a string"},
        {"echo_bytes", R"({"bytes":{"other":"a1"}})", false,
         "invalid args `bytes` for command `echo_bytes`: invalid type: map, expected a sequence"},
        {"echo_bytes", R"({"bytes":[1,2]})", true, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto reply = table.run(c.command, c.args, &uploads);
        ASSERT_EQ(reply.ok(), c.ok) << (reply.ok() ? reply.value() : reply.error());
        EXPECT_EQ(c.ok ? reply.value() : reply.error(), c.answer);
    }
    EXPECT_TRUE(uploads.empty());
    // Without an uploads map, a reference reads like one to a name that was never sent.
    auto without = table.run("echo_bytes", R"({"bytes":{"$upload":"a1"}})");
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error(), "invalid args `bytes` for command `echo_bytes`: no bytes were sent under `a1`");
}

// A bounded command is refused on the sizes alone: neither its text nor its files are read; the
// bytes it was sent are let go as after any call.
TEST(CommandTable, ACallOverItsBoundIsRefusedBeforeItsArgumentsAreRead)
{
    int runs = 0;
    CommandTable table;
    // As the cases show, CallBound holds the most argument text (40), the most total upload bytes
    // (1000) and the refusal text to answer.
    table.add(
        "bounded", Runs::in_order,
        [&runs](const Args&) -> Reply {
            ++runs;
            return null_reply();
        },
        CallBound{40, 1000, "Trop volumineux."});
    const std::string fits = R"({"text":")" + std::string(29, 'a') + R"("})"; // 40 bytes
    struct Bound
    {
        std::string args;
        std::vector<std::size_t> pieces;
        bool ok;
    };
    // Trace: 40 text bytes with 600+400=1000 uploaded fits; 41 text bytes is refused on the text;
    // 601+400=1001 and a single 1001 are refused on the bytes even with the two-byte text {}.
    const Bound cases[] = {
        {fits, {600, 400}, true},
        {fits + " ", {}, false},
        {"{}", {600, 401}, false},
        {"{}", {1001}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args + " " + std::to_string(c.pieces.size()));
        runs = 0;
        Uploads uploads;
        for (std::size_t i = 0; i < c.pieces.size(); ++i)
            uploads["1.photo_" + std::to_string(i)] = std::vector<std::uint8_t>(c.pieces[i], 1);
        auto reply = table.run("bounded", c.args, &uploads);
        ASSERT_EQ(reply.ok(), c.ok);
        // The handler reads no arguments, so runs shows exactly whether the table let the call
        // through.
        EXPECT_EQ(runs, c.ok ? 1 : 0);
        if (!c.ok)
            EXPECT_EQ(reply.error(), "Trop volumineux.");
        // Refused or not, the call dropped every upload it was sent.
        EXPECT_TRUE(uploads.empty());
    }
}

// Bytes as numbers stay readable for the callers that still send them, up to a bound.
TEST(CommandTable, BytesAsNumbersAreBounded)
{
    int runs = 0;
    auto table = echo_table(&runs);
    // Builds {"bytes":[7,7,...]} with count elements.
    auto numbers = [](std::size_t count) {
        std::string text = R"({"bytes":[)";
        for (std::size_t i = 0; i < count; ++i)
            text += i ? ",7" : "7";
        return text + "]}";
    };
    auto at_bound = table.run("echo_bytes", numbers(Args::max_byte_array_values));
    ASSERT_TRUE(at_bound.ok()) << at_bound.error();
    EXPECT_EQ(at_bound.value(), std::to_string(Args::max_byte_array_values));
    // One element past the bound is refused with a message telling the caller to send a file
    // instead.
    auto over = table.run("echo_bytes", numbers(Args::max_byte_array_values + 1));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Données envoyées sous forme de liste de nombres trop volumineuses (8 Mo au plus) : "
                            "envoie-les comme fichier.");
}

TEST(CommandTable, AMalformedRequestNeverRunsTheCommand)
{
    // Covers a missing key, a wrong type, text that is not JSON, and JSON that is an array or a
    // string rather than an object.
    for (const char* args : {"{}", R"({"text":1})", "{not json", "[1,2]", "\"text\""}) {
        SCOPED_TRACE(args);
        int runs = 0;
        auto table = echo_table(&runs);
        auto reply = table.run("echo_text", args);
        EXPECT_FALSE(reply.ok());
        // echo_text counts only after its argument is read, so runs stays 0 whether the table
        // refused the call or the handler returned early.
        EXPECT_EQ(runs, 0);
    }
}

TEST(CommandTable, AnAbsentArgumentObjectCountsAsAnEmptyOne)
{
    int runs = 0;
    auto table = echo_table(&runs);
    // Empty text, JSON null and {} all behave as an empty object, so the optional key reads as
    // absent.
    for (const char* args : {"", "null", "{}"}) {
        auto reply = table.run("echo_optional", args);
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(reply.value(), "null");
    }
}

TEST(CommandTable, DispatchAnswersAtOnceOrHandsTheWorkToAWorkerWithItsBytes)
{
    int runs = 0;
    auto table = echo_table(&runs);
    std::vector<CommandTable::Job> queued;
    std::vector<std::string> answers;
    // Stands in for the caller's queue: it keeps jobs instead of running them, and any command
    // routed here must be a worker one.
    auto to_worker = [&queued](Runs runs, CommandTable::Job job) {
        EXPECT_EQ(runs, Runs::worker);
        queued.push_back(std::move(job));
    };
    // Records each reply, prefixing errors so both kinds fit in one list.
    auto done = [&answers](Reply reply) { answers.push_back(reply.ok() ? reply.value() : "error: " + reply.error()); };

    table.dispatch("echo_text", R"({"text":"now"})", nullptr, to_worker, done);
    table.dispatch("no_such_command", "{}", nullptr, to_worker, done);
    // The at-once command and the unknown name are both answered through done before dispatch
    // returns, and nothing is queued.
    EXPECT_TRUE(queued.empty());
    EXPECT_EQ(answers, (std::vector<std::string>{"\"now\"", "error: Command no_such_command not found"}));

    // A worker command runs only when its job does, and lets go of the bytes it was sent.
    auto uploads = std::make_shared<Uploads>();
    (*uploads)["1.bytes"] = std::vector<std::uint8_t>{1, 2, 3};
    (*uploads)["1.other"] = std::vector<std::uint8_t>{4};
    // The uploads go in as a shared pointer and are emptied only once the queued job has run.
    table.dispatch("echo_bytes", R"({"bytes":{"$upload":"1.bytes"}})", uploads, to_worker, done);
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(answers.size(), 2u);
    // runs is 1 from echo_text alone: echo_bytes has not started, since its job is only queued.
    EXPECT_EQ(runs, 1);
    // Running the job on another thread shows that it carries what it needs with it.
    std::thread worker(queued.front());
    worker.join();
    EXPECT_EQ(answers.back(), "3");
    // Both entries are gone, including 1.other, which the command never named.
    EXPECT_TRUE(uploads->empty());
}

TEST(Commands, PlatformInfoAnswersThePlatformOfTheBuild)
{
    TempDir dir;
    TestPlatform platform(dir.path() / "data");
    auto table = make_command_table(platform);
    auto reply = table.run("platform_info", "{}");
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.value(), "\"linux\"");
}

TEST(Commands, DbPathCreatesTheDataFolderAndItsParents)
{
    TempDir dir;
    TestPlatform platform(dir.path() / "share" / "be.ostrelle.quillby-lendra");
    auto path = db_path(platform);
    ASSERT_TRUE(path.ok()) << path.error();
    // The path is the data folder plus the fixed file name lendra.sqlite3.
    EXPECT_EQ(*path, (dir.path() / "share" / "be.ostrelle.quillby-lendra" / "lendra.sqlite3").string());
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "share" / "be.ostrelle.quillby-lendra"));
    EXPECT_FALSE(std::filesystem::exists(*path)) << "the folder only; the file comes with the first open";
    EXPECT_TRUE(db_path(platform).ok()) << "an existing folder is no error";
}

TEST(Commands, DbPathAnswersTheSystemsTextWhenTheFolderCannotBeMade)
{
    TempDir dir;
    // A plain file where a folder must go, so creating data beneath it fails with the system's
    // text.
    std::ofstream(dir.file("occupied")) << "x";
    struct Case
    {
        TestPlatform platform;
        std::string message;
    };
    Case cases[] = {
        {TestPlatform(dir.path() / "occupied" / "data"), "Not a directory"},
        {TestPlatform::failing("no home folder"), "no home folder"},
    };
    for (const auto& c : cases) {
        auto path = db_path(c.platform);
        ASSERT_FALSE(path.ok());
        EXPECT_EQ(path.error(), c.message);
    }
}

// The database holds students' names, e-mails and signatures: on a shared machine nobody else may
// read the folder or the files, including the data folder an earlier version left open.
TEST(Commands, TheDataFolderAndTheDatabaseAreTheUsersAlone)
{
    // Keeps the setuid, setgid and sticky bits along with the permissions, so any extra bit would
    // fail the comparison.
    auto mode = [](const std::filesystem::path& path) {
        struct stat st
        {
        };
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    for (bool existed : {false, true}) {
        TempDir dir;
        auto data = dir.path() / "share" / "be.ostrelle.quillby-lendra";
        // The second pass starts from a folder that already exists with 0755, which must still end
        // up at 0700.
        if (existed) {
            std::filesystem::create_directories(data);
            ::chmod(data.c_str(), 0755);
        }
        TestPlatform platform(data);
        auto table = make_command_table(platform);
        // Listing students opens the database and so creates its file.
        auto listed = table.run("list_students", "{}");
        ASSERT_TRUE(listed.ok()) << listed.error();
        EXPECT_EQ(mode(data), 0700u) << existed;
        EXPECT_EQ(mode(dir.path() / "share") & 0700, 0700u) << "parents are ordinary folders";
        // SQLite gives the -wal and -shm files the database's own mode.
        EXPECT_EQ(mode(data / "lendra.sqlite3"), 0600u) << existed;
    }
}

namespace {

// The window's side of dispatch, as the bridge does it: `in_order` jobs on one thread of their
// own, one after another; `worker` jobs each on a thread; answers collected in arrival order.
class Window
{
  public:
    // The ordered thread starts in the constructor and uses mutex_, changed_, jobs_ and closing_,
    // which is why ordered_ is declared after all of them.
    explicit Window(const CommandTable& table) : table_(table), ordered_([this] { run_ordered(); }) {}
    // Setting closing_ under the lock means run_ordered cannot miss it between its check and its
    // wait. The ordered thread drains any queued jobs before it returns; the workers are joined
    // last.
    ~Window()
    {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_all();
        ordered_.join();
        for (auto& worker : workers_)
            worker.join();
    }

    // Worker jobs start at once on a thread of their own; other jobs go on the deque for the
    // ordered thread. Answers can arrive from any of these threads, hence the lock in the done
    // callback.
    void send(const std::string& name, const std::string& args)
    {
        table_.dispatch(
            name, args, nullptr,
            [this](Runs runs, CommandTable::Job job) {
                if (runs == Runs::worker) {
                    workers_.emplace_back(std::move(job));
                    return;
                }
                std::lock_guard lock(mutex_);
                jobs_.push_back(std::move(job));
                changed_.notify_all();
            },
            [this](Reply reply) {
                std::lock_guard lock(mutex_);
                answers_.push_back(reply.ok() ? reply.value() : "error: " + reply.error());
                changed_.notify_all();
            });
    }

    // Returns a copy taken under the lock, so the test reads a stable list.
    std::vector<std::string> answers()
    {
        std::lock_guard lock(mutex_);
        return answers_;
    }

    // Waits (without a bound on time: the test's own timeout is the bound) for `count` answers.
    std::vector<std::string> wait_for(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return answers_.size() >= count; });
        return answers_;
    }

  private:
    // Returns only when closing and no jobs remain, so every job queued before destruction still
    // runs.
    void run_ordered()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty())
                return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // The lock is dropped while a job runs, so its answer, which takes the same lock,
            // cannot deadlock, and send can keep queuing.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const CommandTable& table_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<CommandTable::Job> jobs_;
    std::vector<std::string> answers_;
    bool closing_ = false;
    std::vector<std::thread> workers_;
    std::thread ordered_;
};

// Arguments for add_item: the given name, with fixed values in every other field.
std::string new_item(const std::string& name)
{
    return R"({"item":{"name":")" + name +
           R"(","category":"light","owner":"school","owner_name":"","value_cents":null,"location":"",)"
           R"("serial":"","notes":"","photo":""}})";
}

} // namespace

// Another program holds the write lock longer than the engine waits: the window's thread is never
// held up, the save that met the lock fails with the French busy sentence, and the commands sent
// after it keep their order and see the changes made before them.
TEST(CommandTable, AWriteMeetingAnotherProgramsLockNeverHoldsUpTheWindowAndKeepsItsOrder)
{
    lendra::testing::CommandFixture f;
    // The listing runs before the second connection opens the file and shows that no item exists
    // yet.
    ASSERT_EQ(f.ok("list_items", "{}"), "[]");
    lendra::testing::RawDb other(f.db_file());
    // The exclusive transaction keeps the write lock until the ROLLBACK below.
    other.exec("BEGIN EXCLUSIVE; INSERT INTO preferences VALUES('lock','held')");

    Window window(f.table);
    window.send("add_item", new_item("Caméra A"));
    window.send("add_item", new_item("Caméra B"));
    window.send("list_items", "{}");
    window.send("platform_info", "{}");
    // Only the command that needs no database has answered when the window's thread is back.
    EXPECT_EQ(window.answers(), std::vector<std::string>{"\"linux\""});

    // The second answer is the first save failing on the lock; waiting for it before the rollback
    // ensures that save really met the lock.
    window.wait_for(2);
    other.exec("ROLLBACK");
    auto answers = window.wait_for(4);
    EXPECT_EQ(answers[1], "error: La base de données est occupée par un autre programme ; réessaie dans un "
                          "instant. (database is locked)");
    EXPECT_EQ(answers[2].size(), 38u) << answers[2] << ": the second save, once the lock was let go";
    auto listed = nlohmann::json::parse(answers[3]);
    ASSERT_EQ(listed.size(), 1u) << answers[3];
    // Only the second item was saved, and the listing, sent after it, already sees it.
    EXPECT_EQ(listed[0]["name"], "Caméra B");
    // The other connection, after its rollback, finds the same single row in the file.
    EXPECT_EQ(other.one("SELECT group_concat(name) FROM items"), "Caméra B");
}

// Large pieces wait in their file: read only when the command takes them, and never left behind.
TEST(CommandTable, BytesWaitingInAFileAreReadWhenTakenAndTheFileGoesWithThem)
{
    TempDir dir;
    int runs = 0;
    auto table = echo_table(&runs);
    // Writes size bytes to a file in the temporary folder and returns its path.
    auto write = [&](const std::string& name, std::size_t size) {
        std::ofstream(dir.file(name), std::ios::binary) << std::string(size, 'z');
        return std::filesystem::path(dir.file(name));
    };
    Uploads uploads;
    // Upload::file records a path and a declared size; per the test, the file is read only when
    // the command takes it.
    uploads["taken"] = Upload::file(write("taken.part", 5'000'000), 5'000'000);
    uploads["left"] = Upload::file(write("left.part", 3), 3);
    EXPECT_EQ(uploads["left"].size(), 3u);
    auto taken = table.run("echo_bytes", R"({"bytes":{"$upload":"taken"}})", &uploads);
    ASSERT_TRUE(taken.ok()) << taken.error();
    EXPECT_EQ(taken.value(), "5000000");
    // What the call did not take goes with it.
    EXPECT_TRUE(uploads.empty());
    EXPECT_FALSE(std::filesystem::exists(dir.file("taken.part")));
    EXPECT_FALSE(std::filesystem::exists(dir.file("left.part")));

    // The file holds 10 bytes but declares 11, so taking it fails, and the file is still removed.
    uploads["shrunk"] = Upload::file(write("shrunk.part", 10), 11);
    auto shrunk = table.run("echo_bytes", R"({"bytes":{"$upload":"shrunk"}})", &uploads);
    ASSERT_FALSE(shrunk.ok());
    EXPECT_EQ(shrunk.error(), "Données envoyées incomplètes.");
    EXPECT_FALSE(std::filesystem::exists(dir.file("shrunk.part")));
}

// Several byte arguments of one call travel as one piece, each naming its place; each place is
// read alone, once, from the file or from memory alike.
TEST(CommandTable, ArgumentsSharingAPieceReadTheirOwnPlaceOnce)
{
    TempDir dir;
    CommandTable table;
    table.add("join", Runs::worker, [](const Args& args) -> Reply {
        std::string out;
        for (const char* key : {"a", "b"}) {
            auto bytes = args.bytes(key);
            if (!bytes)
                return std::move(bytes).take_error();
            out += std::string(bytes->begin(), bytes->end()) + "|";
        }
        return to_json(out);
    });
    const std::string text = "0123456789";
    // Builds "key":{"$upload":"7.$0","at":at,"size":size}, naming a slice of the shared piece.
    auto place = [](const char* key, int at, int size) {
        return "\"" + std::string(key) + R"(":{"$upload":"7.$0","at":)" + std::to_string(at) + R"(,"size":)" +
               std::to_string(size) + "}";
    };
    // The answers pair by index with the args array below.
    const Case cases[] = {
        {"join", "", true, R"("012|3456789|")"},
        {"join", "", true, R"("|0123456789|")"},
        {"join", "", false, "invalid args `b` for command `join`: these bytes were already read"},
        {"join", "", false, "invalid args `b` for command `join`: the piece holds 10 bytes"},
        {"join", "", false, "invalid args `b` for command `join`: a negative place"},
        {"join", "", false, "invalid args `b` for command `join`: missing field `size`"},
    };
    // Trace over the 10-byte piece: [0,3) and [3,10) read 012 and 3456789; an empty slice at 4 is
    // allowed; [2,4) overlaps [0,3); [8,11) runs past the end; -1 is negative; b without size is
    // incomplete.
    const std::string args[] = {
        "{" + place("a", 0, 3) + "," + place("b", 3, 7) + "}",
        "{" + place("a", 4, 0) + "," + place("b", 0, 10) + "}",
        "{" + place("a", 0, 3) + "," + place("b", 2, 2) + "}",
        "{" + place("a", 0, 3) + "," + place("b", 8, 3) + "}",
        "{" + place("a", 0, 3) + "," + place("b", -1, 1) + "}",
        "{" + place("a", 0, 3) + R"(,"b":{"$upload":"7.$0","at":4}})",
    };
    for (bool in_file : {false, true}) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(args[i] + (in_file ? " in a file" : " in memory"));
            Uploads uploads;
            if (in_file) {
                // The file is written anew on each pass because the previous call removed it.
                std::ofstream(dir.file("piece.part"), std::ios::binary) << text;
                uploads["7.$0"] = Upload::file(dir.file("piece.part"), text.size());
            } else {
                uploads["7.$0"] = std::vector<std::uint8_t>(text.begin(), text.end());
            }
            auto reply = table.run("join", args[i], &uploads);
            ASSERT_EQ(reply.ok(), cases[i].ok) << (reply.ok() ? reply.value() : reply.error());
            EXPECT_EQ(reply.ok() ? reply.value() : reply.error(), cases[i].answer);
            EXPECT_TRUE(uploads.empty());
            EXPECT_FALSE(std::filesystem::exists(dir.file("piece.part")));
        }
    }
}
