// The library as a host first meets it: the exported entry, the factory, the descriptor, and
// creation of an instance by id.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "plugin/params.h"
#include "tests/support/alloc_counter.h"
#include "tools/clap_host.h"

namespace {

// Each test loads the built module afresh and unloads it afterwards, so no factory or instance
// state carries over between tests.
struct EntryTest : ::testing::Test {
  chost::Module mod;
  void SetUp() override { ASSERT_TRUE(chost::load(mod, chost::builtModule())) << mod.error; }
  void TearDown() override { chost::unload(mod); }
};

// The entry reports CLAP 1.2.10, while the descriptor further down reports 1.2.2; both are pinned.
TEST_F(EntryTest, EntryCarriesItsVersionAndOffersOnlyThePluginFactory) {
  EXPECT_EQ(mod.entry->clap_version.major, 1u);
  EXPECT_EQ(mod.entry->clap_version.minor, 2u);
  EXPECT_EQ(mod.entry->clap_version.revision, 10u);
  // init is expected to succeed even for a path that does not exist.
  EXPECT_TRUE(mod.entry->init("/nowhere/at/all.clap"));
  EXPECT_EQ(mod.entry->get_factory("clap.plugin-factory"), mod.factory);
  // Factory ids must match exactly: a versioned or draft neighbour, a prefix, an upper-case
  // spelling, an empty string and a null pointer all give null.
  for (const char* id : {"clap.preset-discovery-factory/2", "clap.plugin-factory.draft", "",
                         "clap.plugin-factor", "CLAP.PLUGIN-FACTORY"})
    EXPECT_EQ(mod.entry->get_factory(id), nullptr) << id;
  EXPECT_EQ(mod.entry->get_factory(nullptr), nullptr);
}

TEST_F(EntryTest, LibraryExportsNothingButTheClapAndVst3Entries) {
  // Looking symbols up through the module's own handle shows what the library exports: the CLAP
  // and VST3 entry points must resolve, while internal names such as the tarvel_entry functions
  // and mangled C++ symbols must not.
  for (const char* sym : {"clap_entry", "GetPluginFactory", "ModuleEntry", "ModuleExit"})
    EXPECT_NE(dlsym(mod.handle, sym), nullptr) << sym;
  for (const char* sym : {"tarvel_entry_init", "tarvel_entry_factory", "tarvel_entry_deinit",
                          "_ZN3vkt10stockPartsEv", "PD", "DESC", "FACTORY", "pl_process",
                          "_ZN3v3f7factoryEv", "_ZN9Steinberg8FUnknown3iidE", "InitModule",
                          "DeinitModule", "bundleEntry"})
    EXPECT_EQ(dlsym(mod.handle, sym), nullptr) << sym;
}

TEST_F(EntryTest, FactoryDescribesOnePlugin) {
  const clap_plugin_factory* f = mod.factory;
  ASSERT_EQ(f->get_plugin_count(f), 1u);
  // Only index 0 exists; the next index and the largest uint32_t both give null.
  EXPECT_EQ(f->get_plugin_descriptor(f, 1), nullptr);
  EXPECT_EQ(f->get_plugin_descriptor(f, 0xffffffffu), nullptr);
  const clap_plugin_descriptor* d = f->get_plugin_descriptor(f, 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->clap_version.major, 1u);
  EXPECT_EQ(d->clap_version.minor, 2u);
  EXPECT_EQ(d->clap_version.revision, 2u);
  EXPECT_STREQ(d->id, "com.quillmere.tarvel-vkt50");
  EXPECT_STREQ(d->name, "Tarvel VKT 50 Preamp");
  EXPECT_STREQ(d->vendor, "quillmere");
  EXPECT_STREQ(d->url, "");
  EXPECT_STREQ(d->manual_url, "");
  EXPECT_STREQ(d->support_url, "");
  EXPECT_STREQ(d->version, "3.51");
  EXPECT_STREQ(d->description,
               "Preamp simulation from schematic DRG 7260 with tube distortion, power amp "
               "feedback (presence) and selectable tubes");
  std::vector<std::string> features;
  // The feature list is a null-terminated array of strings, walked up to its terminator.
  for (const char* const* p = d->features; *p != nullptr; ++p) features.emplace_back(*p);
  EXPECT_EQ(features, (std::vector<std::string>{"audio-effect", "distortion", "stereo"}));
}

TEST_F(EntryTest, CreateAcceptsOnlyTheExactId) {
  // The probe instance is created only to lend a host structure that create_plugin can be given.
  chost::Instance probe;
  ASSERT_TRUE(chost::create(mod, probe));
  const clap_host* host = &probe.host;
  const clap_plugin_factory* f = mod.factory;
  {
    // Refused ids, among them a trailing space, a missing digit and a null id, must give null
    // without allocating anything.
    testsupport::AllocScope allocs;
    for (const char* id : {"com.quillmere.tarvel-vkt5", "com.quillmere.tarvel-vkt50 ",
                           "COM.QUILLMERE.TARVEL-VKT50", ""})
      EXPECT_EQ(f->create_plugin(f, host, id), nullptr) << id;
    EXPECT_EQ(f->create_plugin(f, host, nullptr), nullptr);
    EXPECT_EQ(allocs.count(), 0u);
  }
  // The same counter sees the module's allocations, so the zero above means something.
  {
    testsupport::AllocScope allocs;
    const clap_plugin* q = f->create_plugin(f, host, "com.quillmere.tarvel-vkt50");
    ASSERT_NE(q, nullptr);
    EXPECT_GT(allocs.count(), 0u);
    q->destroy(q);
  }
  const clap_plugin* p = f->create_plugin(f, host, "com.quillmere.tarvel-vkt50");
  ASSERT_NE(p, nullptr);
  // The instance points at the factory's own descriptor, not at an equal copy.
  EXPECT_EQ(p->desc, f->get_plugin_descriptor(f, 0));
  p->destroy(p);
}

TEST_F(EntryTest, FreshInstanceHoldsDefaultsBeforeInit) {
  chost::Instance inst;
  // The host is filled in by hand and the plug-in is never initialised, yet its parameter
  // extension already answers with defaults, such as 3 for id 20 and 0 for id 15.
  inst.host.clap_version = CLAP_VERSION;
  inst.host.host_data = &inst;
  const clap_plugin* p = mod.factory->create_plugin(mod.factory, &inst.host, "com.quillmere.tarvel-vkt50");
  ASSERT_NE(p, nullptr);
  const auto* params = static_cast<const clap_plugin_params*>(p->get_extension(p, CLAP_EXT_PARAMS));
  ASSERT_NE(params, nullptr);
  double v = -1;
  ASSERT_TRUE(params->get_value(p, 20, &v));
  EXPECT_EQ(v, 3.0);
  ASSERT_TRUE(params->get_value(p, 15, &v));
  EXPECT_EQ(v, 0.0);
  p->destroy(p);
}

TEST_F(EntryTest, ManyInstancesLiveSideBySide) {
  std::vector<chost::Instance> many(8);
  // Eight instances each get a different Pre1Volume through id 2; reading every value back after
  // all flushes shows that no instance shares parameter storage with another.
  for (auto& inst : many) ASSERT_TRUE(chost::create(mod, inst));
  for (std::size_t i = 0; i < many.size(); ++i) {
    chost::InEvents ev;
    ev.param(paramId(Param::Pre1Volume), static_cast<double>(i));
    many[i].params->flush(many[i].plugin, &ev.list, nullptr);
  }
  for (std::size_t i = 0; i < many.size(); ++i)
    EXPECT_EQ(chost::paramValue(many[i], 2), static_cast<double>(i));
}

}  // namespace
