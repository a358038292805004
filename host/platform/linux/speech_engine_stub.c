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
STUB void* register_cmu_us_awb(const char* voxdir) {
  (void)voxdir;
  return NULL;
}
STUB void* register_cmu_us_kal(const char* voxdir) {
  (void)voxdir;
  return NULL;
}
STUB void* register_cmu_us_rms(const char* voxdir) {
  (void)voxdir;
  return NULL;
}
STUB void* register_cmu_us_slt(const char* voxdir) {
  (void)voxdir;
  return NULL;
}
