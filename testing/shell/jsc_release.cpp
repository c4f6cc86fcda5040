// Makes and releases a few JavaScriptCore contexts (the web view's script
// messages carry one each in the window program), and checks what they
// evaluated. Under the sanitizers this is where JavaScriptCore, built
// without RTTI, releases shared pointers of its own through libstdc++'s
// out-of-line release, which the dynamic linker binds to this program's
// instrumented copy: its vptr check cannot read JavaScriptCore's vtables.
// Exits 0 when every context evaluated and was released.

#include <jsc/jsc.h>

#include <cstdio>
#include <memory>
#include <string>

int main() {
  // The program's own shared pointers: its copy of the release is the one
  // the libraries then bind to.
  auto evaluated = std::make_shared<int>(0);
  for (int i = 0; i < 3; ++i) {
    JSCContext* context = jsc_context_new();
    JSCValue* value = jsc_context_evaluate(context, "[1, 2, 3].map(x => x * 2).join()", -1);
    char* text = jsc_value_to_string(value);
    if (text && std::string(text) == "2,4,6") ++*evaluated;
    g_free(text);
    g_object_unref(value);
    g_object_unref(context);
  }
  std::printf("evaluated %d of 3\n", *evaluated);
  return *evaluated == 3 ? 0 : 1;
}
