// The link kit's code joins here; the library exists from the start so the build layout is fixed.
namespace {
[[maybe_unused]] constexpr int kLinkKitPlaceholder = 0;
}
