// The bundle as a VST3 host first meets it: the entry points, the factory, and the class id
// that sessions store, checked against a UUID the build computed on its own and against the
// bytes other builds of the plug-in store.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

#include "tests/support/vst3_host.h"

namespace {

std::string hexOf(const Steinberg::TUID id) {
  std::string r;
  char b[3];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(b, sizeof b, "%02X", static_cast<unsigned char>(id[i]));
    r += b;
  }
  return r;
}

// The text form of a UUID as the bytes of a UUID struct on this machine: the first three
// fields (8, 4 and 4 hex digits) are numbers, stored least significant byte first.
std::string structBytes(std::string text) {
  std::string h;
  for (char c : text)
    if (c != '-') h += char(std::toupper(static_cast<unsigned char>(c)));
  auto swapped = [&](std::size_t at, std::size_t bytes) {
    std::string r;
    for (std::size_t i = bytes; i-- > 0;) r += h.substr(at + 2 * i, 2);
    return r;
  };
  return swapped(0, 4) + swapped(8, 2) + swapped(12, 2) + h.substr(16);
}

// uuid.uuid5(uuid.NAMESPACE_DNS, "com.quillmere.tarvel-vkt50").bytes_le, as Python prints it.
const char* const STORED = "2C545BF8A1AC62508554F0CB951F32A6";

struct EntryTest : ::testing::Test {
  vhost::Module mod;
  void SetUp() override { ASSERT_TRUE(vhost::load(mod, vhost::builtBundle())) << mod.error; }
  void TearDown() override { vhost::unload(mod); }
};

TEST_F(EntryTest, OneAudioEffectClassWhoseIdIsTheDnsUuidOfThePluginId) {
  using namespace Steinberg;
  ASSERT_EQ(mod.factory->countClasses(), 1);
  PClassInfo info;
  ASSERT_EQ(mod.factory->getClassInfo(0, &info), kResultOk);
  EXPECT_EQ(hexOf(info.cid), STORED);
  EXPECT_EQ(hexOf(info.cid), structBytes(VKT_VST3_UUID));
  EXPECT_STREQ(info.category, kVstAudioEffectClass);
  EXPECT_STREQ(info.name, "Tarvel VKT 50 Preamp");
  EXPECT_EQ(info.cardinality, PClassInfo::kManyInstances);
  EXPECT_NE(mod.factory->getClassInfo(1, &info), kResultOk);

  void* p = nullptr;
  ASSERT_EQ(mod.factory->queryInterface(IPluginFactory3::iid, &p), kResultOk);
  auto* f3 = static_cast<IPluginFactory3*>(p);
  PClassInfo2 i2;
  ASSERT_EQ(f3->getClassInfo2(0, &i2), kResultOk);
  EXPECT_EQ(hexOf(i2.cid), STORED);
  EXPECT_STREQ(i2.subCategories, "Fx|Distortion|Stereo");
  EXPECT_STREQ(i2.vendor, "quillmere");
  EXPECT_STREQ(i2.version, "3.51");
  PClassInfoW iw;
  ASSERT_EQ(f3->getClassInfoUnicode(0, &iw), kResultOk);
  EXPECT_EQ(vhost::utf8(iw.name), "Tarvel VKT 50 Preamp");
  EXPECT_EQ(vhost::utf8(iw.vendor), "quillmere");
  EXPECT_EQ(hexOf(iw.cid), STORED);
  PFactoryInfo fi;
  ASSERT_EQ(mod.factory->getFactoryInfo(&fi), kResultOk);
  EXPECT_STREQ(fi.vendor, "quillmere");
  EXPECT_NE(fi.flags & PFactoryInfo::kUnicode, 0);
  f3->release();
}

TEST_F(EntryTest, CreateInstanceWantsTheClassIdAndAKnownInterface) {
  using namespace Steinberg;
  TUID cid;
  ASSERT_TRUE(vhost::firstClass(mod, cid));
  TUID other;
  std::memcpy(other, cid, sizeof other);
  other[15] = char(other[15] ^ 1);
  void* p = reinterpret_cast<void*>(1);
  EXPECT_NE(mod.factory->createInstance(other, Vst::IComponent::iid, &p), kResultOk);
  EXPECT_EQ(p, nullptr);
  p = reinterpret_cast<void*>(1);
  EXPECT_NE(mod.factory->createInstance(cid, IPluginFactory::iid, &p), kResultOk);
  EXPECT_EQ(p, nullptr);
  // The processor and the controller of one instance are one object behind the component.
  ASSERT_EQ(mod.factory->createInstance(cid, Vst::IAudioProcessor::iid, &p), kResultOk);
  auto* proc = static_cast<Vst::IAudioProcessor*>(p);
  void* c = nullptr;
  ASSERT_EQ(proc->queryInterface(Vst::IComponent::iid, &c), kResultOk);
  void* e = nullptr;
  ASSERT_EQ(static_cast<Vst::IComponent*>(c)->queryInterface(Vst::IEditController::iid, &e),
            kResultOk);
  void* back = nullptr;
  ASSERT_EQ(static_cast<Vst::IEditController*>(e)->queryInterface(Vst::IComponent::iid, &back),
            kResultOk);
  EXPECT_EQ(back, c);
  static_cast<Vst::IComponent*>(back)->release();
  static_cast<Vst::IEditController*>(e)->release();
  static_cast<Vst::IComponent*>(c)->release();
  proc->release();
}

TEST_F(EntryTest, LibraryExportsTheFourEntriesAndTheModuleReenters) {
  for (const char* sym : {"clap_entry", "GetPluginFactory", "ModuleEntry", "ModuleExit"})
    EXPECT_NE(dlsym(mod.handle, sym), nullptr) << sym;
  for (const char* sym : {"_ZN3v3f7factoryEv", "_ZN9Steinberg8FUnknown3iidE", "InitModule"})
    EXPECT_EQ(dlsym(mod.handle, sym), nullptr) << sym;
  // A host that loads the bundle twice keeps one working module until the last exit.
  vhost::Module second;
  ASSERT_TRUE(vhost::load(second, vhost::builtBundle())) << second.error;
  vhost::unload(second);
  vhost::Instance inst;
  ASSERT_TRUE(vhost::create(mod, inst));
  EXPECT_EQ(inst.controller->getParameterCount(), 31);
}

}  // namespace
