// The VST3 entry points and the class factory: one audio-effect class, named and described from
// the CLAP factory's first plug-in, whose instances are faces over new CLAP instances.
#include <dlfcn.h>

#include <cstring>
#include <string>

#include "pluginterfaces/base/ipluginbase.h"
#include "pluginterfaces/vst/ivstaudioprocessor.h"
#include "pluginterfaces/vst/ivstcomponent.h"
#include "vst3/face.h"

namespace v3f {

namespace {

// Looks the CLAP plug-in factory up again on every call and takes its first descriptor. It returns
// null when there is no factory or the factory lists no plug-ins. Each factory answer below starts
// here, so without a descriptor the library reports no classes and refuses class info and
// instances.
const clap_plugin_descriptor* descriptor() {
  const auto* f =
      static_cast<const clap_plugin_factory*>(clap_entry.get_factory(CLAP_PLUGIN_FACTORY_ID));
  if (f == nullptr || f->get_plugin_count(f) < 1) return nullptr;
  return f->get_plugin_descriptor(f, 0);
}

// CLAP features as VST3 sub-categories, in the order the descriptor lists them.
std::string subCategories(const clap_plugin_descriptor* d) {
  // Maps CLAP feature strings to VST3 sub-category names. Some names change on the way:
  // "compressor" becomes "Dynamics" and "equalizer" becomes "EQ".
  static const struct {
    const char* feature;
    const char* category;
  } MAP[] = {
      {"audio-effect", "Fx"},       {"instrument", "Instrument"}, {"analyzer", "Analyzer"},
      {"delay", "Delay"},           {"distortion", "Distortion"}, {"equalizer", "EQ"},
      {"filter", "Filter"},         {"reverb", "Reverb"},         {"compressor", "Dynamics"},
      {"mono", "Mono"},             {"stereo", "Stereo"},         {"surround", "Surround"},
  };
  std::string r;
  // Walks the descriptor's null-terminated feature array, so a null array adds nothing. Each
  // feature is checked against every row of the map.
  for (const char* const* f = d->features; f != nullptr && *f != nullptr; ++f)
    for (const auto& m : MAP)
      if (std::strcmp(*f, m.feature) == 0) {
        // A category already in the result is skipped. For example, the features "audio-effect",
        // "delay", "stereo" give "Fx|Delay|Stereo".
        if (r.find(m.category) != std::string::npos) continue;
        if (!r.empty()) r += '|';
        r += m.category;
      }
  // A descriptor with no mapped feature is still announced as an effect. For example, the single
  // feature "synth" gives "Fx".
  return r.empty() ? "Fx" : r;
}

// Copies at most size - 1 bytes and always writes the terminator, so `size` must be at least 1. A
// null source gives an empty string. strncpy zero-pads the rest of the field.
void copy8(char8* out, const char* s, std::size_t size) {
  std::strncpy(out, s == nullptr ? "" : s, size - 1);
  out[size - 1] = 0;
}

// The one VST3 factory, kept as a static object. It offers exactly one class, whose ID comes from
// the CLAP descriptor's id through classId.
class Factory final : public IPluginFactory3 {
 public:
  // All four factory interface IDs get the same pointer cast to IPluginFactory3. That works
  // because IPluginFactory3 derives from the two older factories and from FUnknown.
  tresult PLUGIN_API queryInterface(const TUID iid, void** obj) override {
    if (obj == nullptr) return kInvalidArgument;
    if (FUnknownPrivate::iidEqual(iid, FUnknown::iid) ||
        FUnknownPrivate::iidEqual(iid, IPluginFactory::iid) ||
        FUnknownPrivate::iidEqual(iid, IPluginFactory2::iid) ||
        FUnknownPrivate::iidEqual(iid, IPluginFactory3::iid)) {
      *obj = static_cast<IPluginFactory3*>(this);
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  // One factory for the life of the library.
  uint32 PLUGIN_API addRef() override { return 1; }
  uint32 PLUGIN_API release() override { return 1; }

  // The record is value-initialised first, so fields the descriptor has nothing for (such as the
  // e-mail) stay empty.
  tresult PLUGIN_API getFactoryInfo(PFactoryInfo* info) override {
    const clap_plugin_descriptor* d = descriptor();
    if (info == nullptr || d == nullptr) return kInvalidArgument;
    *info = PFactoryInfo();
    copy8(info->vendor, d->vendor, PFactoryInfo::kNameSize);
    copy8(info->url, d->url, PFactoryInfo::kURLSize);
    // The Unicode flag points the host to getClassInfoUnicode for the wide-character names.
    info->flags = PFactoryInfo::kUnicode;
    return kResultOk;
  }

  // Reports one class when a descriptor exists, and none otherwise.
  int32 PLUGIN_API countClasses() override { return descriptor() != nullptr ? 1 : 0; }

  // The fields every class-info record starts with; the descriptor's name where it is 8-bit.
  template <typename Info>
  static const clap_plugin_descriptor* startInfo(int32 index, Info* info) {
    // Only index 0 is valid. Any other index, a null record or a missing descriptor gives null,
    // which each caller turns into kInvalidArgument.
    const clap_plugin_descriptor* d = descriptor();
    if (info == nullptr || d == nullptr || index != 0) return nullptr;
    *info = Info();
    // The class ID is derived from the CLAP id the same way createInstance derives it for
    // matching, so the ID the host is given is the ID it will be accepted with.
    classId(d->id, info->cid);
    info->cardinality = PClassInfo::kManyInstances;
    copy8(info->category, kVstAudioEffectClass, PClassInfo::kCategorySize);
    return d;
  }

  tresult PLUGIN_API getClassInfo(int32 index, PClassInfo* info) override {
    const clap_plugin_descriptor* d = startInfo(index, info);
    if (d == nullptr) return kInvalidArgument;
    copy8(info->name, d->name, PClassInfo::kNameSize);
    return kResultOk;
  }

  tresult PLUGIN_API getClassInfo2(int32 index, PClassInfo2* info) override {
    const clap_plugin_descriptor* d = startInfo(index, info);
    if (d == nullptr) return kInvalidArgument;
    copy8(info->name, d->name, PClassInfo::kNameSize);
    // The sub-category string is built anew on each call and truncated to the field size.
    copy8(info->subCategories, subCategories(d).c_str(), PClassInfo2::kSubCategoriesSize);
    copy8(info->vendor, d->vendor, PClassInfo2::kVendorSize);
    copy8(info->version, d->version, PClassInfo2::kVersionSize);
    copy8(info->sdkVersion, kVstVersionString, PClassInfo2::kVersionSize);
    return kResultOk;
  }

  tresult PLUGIN_API getClassInfoUnicode(int32 index, PClassInfoW* info) override {
    const clap_plugin_descriptor* d = startInfo(index, info);
    if (d == nullptr) return kInvalidArgument;
    // Name, vendor and versions go into wide fields. The sub-categories stay 8-bit, because
    // PClassInfoW keeps that field as char8.
    toUtf16(d->name, info->name, PClassInfo::kNameSize);
    copy8(info->subCategories, subCategories(d).c_str(), PClassInfoW::kSubCategoriesSize);
    toUtf16(d->vendor, info->vendor, PClassInfoW::kVendorSize);
    toUtf16(d->version, info->version, PClassInfoW::kVersionSize);
    toUtf16(kVstVersionString, info->sdkVersion, PClassInfoW::kVersionSize);
    return kResultOk;
  }

  tresult PLUGIN_API createInstance(FIDString cid, FIDString iid, void** obj) override {
    // `*obj` is cleared before any other check, so every failure below leaves the caller with
    // null.
    if (obj == nullptr) return kInvalidArgument;
    *obj = nullptr;
    const clap_plugin_descriptor* d = descriptor();
    if (cid == nullptr || iid == nullptr || d == nullptr) return kInvalidArgument;
    TUID mine;
    classId(d->id, mine);
    // Compares all 16 bytes of the requested class ID. Any class but this one gets kNoInterface.
    if (std::memcmp(cid, mine, sizeof mine) != 0) return kNoInterface;
    try {
      // Each instance wraps its own new CLAP instance. A failed create releases the face, and the
      // host gets kResultFalse.
      Face* f = new Face;
      if (!f->create()) {
        f->release();
        return kResultFalse;
      }
      // queryInterface takes its own reference on success, so the release after it leaves the
      // caller holding just that one. On failure `*obj` is null and the face is released.
      const tresult r = f->queryInterface(reinterpret_cast<const char*>(iid), obj);
      f->release();
      return r;
    } catch (...) {
      // Any exception during allocation or creation reaches the host as kOutOfMemory instead of
      // crossing the C ABI.
      return kOutOfMemory;
    }
  }

  // The host context is accepted and not kept.
  tresult PLUGIN_API setHostContext(FUnknown*) override { return kResultOk; }
};

Factory FACTORY_OBJECT;
// Counts nested ModuleEntry calls, so that the CLAP entry is initialised only on the first call
// and deinitialised only on the matching last ModuleExit.
int entries = 0;

}  // namespace

IPluginFactory* factory() { return &FACTORY_OBJECT; }

}  // namespace v3f

extern "C" {

// Returns the same static factory every time, whether or not ModuleEntry has run.
SMTG_EXPORT_SYMBOL Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory() {
  return v3f::factory();
}

// The CLAP entry learns the library's own path, as a CLAP host would give it.
SMTG_EXPORT_SYMBOL bool ModuleEntry(void*) {
  // Later entries only add to the count. For example, entry, entry, exit leaves the CLAP side
  // initialised; a second exit ends it.
  if (v3f::entries++ > 0) return true;
  // dladdr on a function inside this library yields the library's own file name. If it fails, the
  // path stays empty.
  Dl_info info{};
  const char* path = "";
  if (dladdr(reinterpret_cast<void*>(&GetPluginFactory), &info) != 0 && info.dli_fname != nullptr)
    path = info.dli_fname;
  if (clap_entry.init(path)) return true;
  // A failed CLAP init resets the count, so that a later ModuleEntry tries again instead of
  // returning true.
  v3f::entries = 0;
  return false;
}

SMTG_EXPORT_SYMBOL bool ModuleExit() {
  // An exit without a matching entry does nothing and still reports success.
  if (v3f::entries <= 0) return true;
  if (--v3f::entries == 0) clap_entry.deinit();
  return true;
}
}
