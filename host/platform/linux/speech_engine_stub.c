/* Stands in for the flite speech engine and its voices, which WebKitGTK links but the client never
 * uses: its pages have no speech synthesis (the feature is turned off in every view). Loading the
 * real libraries relocates megabytes of voice tables in each of the client's processes.
 * Every entry point WebKitGTK calls is here, doing nothing and returning "none"; the client checks
 * at start that the installed WebKitGTK asks for nothing else before it uses this library. */
#include <stddef.h>

#define STUB __attribute__((visibility("default")))

STUB void* flite_init(void) { return NULL; }
STUB void* flite_add_lang(const char* lang, void* lang_init, void* lex_init) {
  (void)lang;
  (void)lang_init;
  (void)lex_init;
  return NULL;
}
STUB void* flite_text_to_wave(const char* text, void* voice) {
  (void)text;
  (void)voice;
  return NULL;
}
STUB void cst_wave_resample(void* wave, int rate) {
  (void)wave;
  (void)rate;
}
#ifndef SPEECH_STUB_WITHOUT_DELETE_WAVE
STUB void delete_wave(void* wave) { (void)wave; }
#endif
STUB void delete_voice(void* voice) { (void)voice; }
STUB void usenglish_init(void* voice) { (void)voice; }
STUB void* cmulex_init(void) { return NULL; }
/* The four voices WebKitGTK registers: none. */
#define NO_VOICE(name)                             \
  STUB void* register_##name(const char* voxdir) { \
    (void)voxdir;                                  \
    return NULL;                                   \
  }
NO_VOICE(cmu_us_awb)
NO_VOICE(cmu_us_kal)
NO_VOICE(cmu_us_rms)
NO_VOICE(cmu_us_slt)
