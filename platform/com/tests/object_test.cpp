// The COM object kit: what every object and server built on it answers.

#include <gtest/gtest.h>

#include <string>

#include "platform/com/object.h"

namespace qor {
namespace {

// Checks reference counts, interface queries and module counts of objects built on ComObject,
// answerNew and LibraryClassFactory. The object classes add one to an int of the fixture when they
// are destroyed, so a test can tell which call freed them. One class also holds a ModuleLock,
// which ties its lifetime to the count canUnloadNow reads. A new object starts with one reference
// unless its class asks for zero.
class IFirst : public IUnknown {
public:
    virtual int first() = 0;
};
class ISecond : public IUnknown {
public:
    virtual int second() = 0;
};
class IDerived : public IFirst {};

constexpr IID IID_IFirst = {0x6E0D4C11, 0x0001, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x01}};
constexpr IID IID_ISecond = {0x6E0D4C11, 0x0002, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x02}};
constexpr IID IID_IDerived = {0x6E0D4C11, 0x0003, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x03}};
constexpr IID IID_IOther = {0x6E0D4C11, 0x0004, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, 0x04}};

// Two interfaces, the first answering its base's id too; counts its deletions and lives
// in a module count.
class Both final : public ComObject<IDerived, ISecond> {
public:
    Both(int* deleted, ModuleCount& module, std::string name = {})
        : name(std::move(name)), deleted_(deleted), alive_(module) {}
    HRESULT QueryInterface(const IID& iid, void** out) override {
        // Each list belongs to one base in template order: the first ids get the IDerived pointer,
        // the second the ISecond pointer. IID_IUnknown is in neither list, yet is answered with
        // the first base.
        return answer(iid, out, {IID_IFirst, IID_IDerived}, {IID_ISecond});
    }
    int first() override { return 1; }
    int second() override { return 2; }

    std::string name;

private:
    // Private, so users end an object through Release, and a local Both would not compile. The
    // body runs before alive_ is destroyed, so deleted_ rises before the module count falls.
    ~Both() override { ++*deleted_; }
    int* deleted_;
    ModuleLock alive_;
};

class ComObjectTest : public ::testing::Test {
protected:
    int deleted_ = 0;
    ModuleCount module_;
};

TEST_F(ComObjectTest, AnswersEachListedIdWithItsInterfaceAndAddsAReference) {
    auto* object = new Both(&deleted_, module_);
    const struct {
        const IID& iid;
        // Both has two IUnknown bases at different addresses, so a direct cast to IUnknown is
        // ambiguous. COM identity needs the same one each time, here the IDerived side.
        void* expected;
    } cases[] = {
        {IID_IUnknown, static_cast<IDerived*>(object)},
        {IID_IFirst, static_cast<IDerived*>(object)},
        {IID_IDerived, static_cast<IDerived*>(object)},
        {IID_ISecond, static_cast<ISecond*>(object)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(guidToString8(c.iid));
        void* out = nullptr;
        ASSERT_EQ(object->QueryInterface(c.iid, &out), S_OK);
        EXPECT_EQ(out, c.expected);
        EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 1u);
    }
    // Starts non-null, so the null below shows that the refused query cleared it.
    void* out = &out;
    EXPECT_EQ(object->QueryInterface(IID_IOther, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(object->QueryInterface(IID_IFirst, nullptr), E_POINTER);
    EXPECT_EQ(deleted_, 0);
    EXPECT_EQ(module_.value(), 1);
    // Reaching zero in one step shows that neither failed query added a reference.
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(deleted_, 1);
    EXPECT_EQ(module_.canUnloadNow(), S_OK);
}

TEST_F(ComObjectTest, AReleaseThroughAnyInterfaceDropsTheOneCount) {
    auto* object = new Both(&deleted_, module_);
    ISecond* second = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_ISecond, reinterpret_cast<void**>(&second)), S_OK);
    // The new object holds 1 and the query makes 2, so this is 3; the releases then count 2, 1, 0
    // whichever pointer they use.
    EXPECT_EQ(object->AddRef(), 3u);
    EXPECT_EQ(second->Release(), 2u);
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(deleted_, 1);
}

TEST_F(ComObjectTest, AnswerNewFreesAnObjectItsOwnQueryRefuses) {
    void* out = &out;
    // answerNew gives up the creator's reference whatever the query says: a refusal frees the
    // object, and a success leaves just the caller's one, so the Release further down returns 0.
    EXPECT_EQ(answerNew(new Both(&deleted_, module_), IID_IOther, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(answerNew(new Both(&deleted_, module_), IID_IFirst, nullptr), E_POINTER);
    EXPECT_EQ(deleted_, 2);
    EXPECT_EQ(answerNew<Both>(nullptr, IID_IFirst, &out), E_OUTOFMEMORY);
    ASSERT_EQ(answerNew(new Both(&deleted_, module_), IID_ISecond, &out), S_OK);
    EXPECT_EQ(static_cast<ISecond*>(out)->second(), 2);
    EXPECT_EQ(static_cast<ISecond*>(out)->Release(), 0u);
    EXPECT_EQ(deleted_, 3);
}

TEST_F(ComObjectTest, ALibraryKeepsCountingWhileAFactoryALockOrAnObjectLives) {
    using Factory = LibraryClassFactory<Both, int*, std::reference_wrapper<ModuleCount>, std::string>;
    // The reference_wrapper converts to the ModuleCount& that Both takes, so objects the factory
    // makes count in module_ itself.
    ComPtr<IClassFactory> factory;
    ASSERT_EQ(answerNew(new Factory(module_, &deleted_, std::ref(module_), "made"), IID_IClassFactory,
                        reinterpret_cast<void**>(factory.put())),
              S_OK);
    EXPECT_EQ(module_.canUnloadNow(), S_FALSE);

    void* out = &out;
    EXPECT_EQ(factory->CreateInstance(factory.get(), IID_IUnknown, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IOther, &out), E_NOINTERFACE);
    EXPECT_EQ(deleted_, 1);
    ComPtr<ISecond> object;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_ISecond, reinterpret_cast<void**>(object.put())), S_OK);
    EXPECT_EQ(static_cast<Both*>(object.get())->name, "made");

    EXPECT_EQ(factory->LockServer(true), S_OK);
    // module_ goes from 1 for the factory to 2 with the object and 3 with the lock; dropping the
    // factory leaves 2.
    factory.reset();
    EXPECT_EQ(module_.value(), 2);  // the lock and the object
    object.reset();
    EXPECT_EQ(module_.canUnloadNow(), S_FALSE);
    EXPECT_EQ(module_.value(), 1);
    EXPECT_EQ(deleted_, 2);
}

// Created with no reference: the creator's AddRef takes the first.
class Unreferenced final : public ComObject<IFirst> {
public:
    explicit Unreferenced(int* deleted) : ComObject(0), deleted_(deleted) {}
    HRESULT QueryInterface(const IID& iid, void** out) override { return answer(iid, out, {IID_IFirst}); }
    int first() override { return 1; }

private:
    ~Unreferenced() override { ++*deleted_; }
    int* deleted_;
};

TEST_F(ComObjectTest, AnObjectStartingAtZeroLivesUntilItsFirstReferenceGoes) {
    auto* object = new Unreferenced(&deleted_);
    EXPECT_EQ(object->AddRef(), 1u);
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(deleted_, 1);
}

}  // namespace
}  // namespace qor
