/* A stand-in for WebView2Loader.dll and the runtime behind it, for tests under Wine, where the
 * real runtime does not run. Built twice: as the loader (its documented export) and, with
 * FAKE_EMBEDDED_BROWSER, as the runtime's EmbeddedBrowserWebView.dll (the export the loader
 * calls). Written in C from the published interface contract: each object is
 * a plain table of slots numbered as the public ABI numbers them, every slot answers E_NOTIMPL
 * unless it is filled below, and completions are posted through a message-only window so that
 * they arrive on the caller's message loop, as the runtime's do. The "page" is scripted by the
 * test through the fake_* exports: it posts messages, navigates, opens windows and asks for
 * permissions, and the test reads back what the host did. */
#define COBJMACROS
#include <objidl.h>
#include <shlwapi.h>
#include <windows.h>
#include <wchar.h>

/* Plays the browser's part between two callers: the host works through slot tables laid out like
   COM interfaces, and the test works through the fake_* exports. Creating the environment fills
   the tables and posts a completion; each controller takes the next entry of the views array,
   which then collects what the host sets, adds and sends. A page event becomes a short-lived
   arguments object that is passed to the host's handlers and read afterwards for their answer. The
   state is static and has no lock, so all calls belong on the one thread that also runs the
   message loop. */
#define EXPORT __declspec(dllexport)
/* Entries are not given back when a controller closes, so the ninth controller asked for in a
   process is answered with E_OUTOFMEMORY. */
#define MAX_VIEWS 8
/* Also the number of resource filters a view can hold. */
#define MAX_HANDLERS 8
/* Applies separately to added scripts, executed scripts and posted messages. Once a list is full,
   the call fails with E_OUTOFMEMORY, so a test sees it instead of losing an entry. */
#define MAX_ITEMS 64
/* The highest slot filled is 57. A call to any other slot below 64 still lands in the table and
   gets E_NOTIMPL. */
#define SLOTS 64

/* One type for functions of every signature. In C the empty parentheses leave the parameters open;
   entries are cast when stored, and the caller uses the signature of its own interface. */
typedef HRESULT(STDMETHODCALLTYPE* Slot)();
typedef struct Object Object;

/* Every fake object: its slot table first, as COM requires, then its state. */
struct Object {
  Slot* vtable;
  LONG refs;
  int kind;
  int view;    /* index of the view it belongs to, or -1 */
  WCHAR* text; /* uri, source or script */
  WCHAR* json; /* web message */
  /* Permission arguments keep the asked kind here, which leaves number free for the state that the
     host sets. */
  BOOL flag;   /* cancel / handled */
  int number;  /* permission kind / state, status */
  /* An owned reference, let go together with the object. */
  IStream* stream;
  /* Used by the resource arguments, which own a reference to the response that the host put there. */
  Object* response;
};

/* These values index the slot tables, so K_KINDS has to stay last to be their count. */
enum {
  K_ENV,
  K_CONTROLLER,
  K_WEBVIEW,
  K_SETTINGS,
  K_NAV_ARGS,
  K_MESSAGE_ARGS,
  K_WINDOW_ARGS,
  K_PERMISSION_ARGS,
  K_RESOURCE_ARGS,
  K_REQUEST,
  K_RESPONSE,
  K_DEFERRAL,
  K_KINDS
};

/* Public interface ids (see the host's declarations). */
static const GUID iid_unknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
static const GUID iid_controller = {
    0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
/* Answered with the same object as the first controller interface. The later interface only
   appends slots, so one table serves both. */
static const GUID iid_controller2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
static const GUID iid_webview = {
    0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
static const GUID iid_environment = {
    0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};

/* All that is known about one controller and its page. The three objects point back here by index,
   and the texts and counters stay readable after the host has closed the view. */
typedef struct View {
  Object *controller, *webview, *settings;
  HWND parent;
  BOOL visible, closed;
  RECT bounds;
  double zoom; /* the controller's ZoomFactor; 0 until set (the runtime's 1) */
  BYTE background[4]; /* A, R, G, B */
  BOOL background_set;
  /* Indexed by pair number: -1 until the host puts a value, then 0 or 1. */
  int settings_values[SLOTS];
  /* Each entry holds a reference to its handler. Handlers are called in list order, which is the
     order they were added in. */
  IUnknown *nav_handlers[MAX_HANDLERS], *message_handlers[MAX_HANDLERS],
      *window_handlers[MAX_HANDLERS], *permission_handlers[MAX_HANDLERS],
      *resource_handlers[MAX_HANDLERS];
  WCHAR* filters[MAX_HANDLERS];
  WCHAR* scripts[MAX_ITEMS];
  int script_count;
  WCHAR* posted[MAX_ITEMS];
  int posted_count;
  WCHAR* executed[MAX_ITEMS];
  int executed_count;
  /* Null until the first navigation that is not cancelled; the host is then told about:blank,
     while the test gets null. */
  WCHAR* source;
  /* Null unless the host answered with a stream. The bytes have no terminating zero, so
     document_size is the only measure of their length. */
  char* document;
  int document_size, document_status;
  WCHAR* document_headers;
  int devtools_opened;
} View;

/* Static storage starts as zeros, so handler lists, filters and texts begin empty without any
   set-up. */
static View views[MAX_VIEWS];
static int view_count;
/* Made by the first successful creation and handed out again by later ones, which is why release()
   must not free it. */
static Object* environment;
static WCHAR user_data_folder[MAX_PATH];
/* Created by the first job, so it belongs to the thread that posted it, and that thread's message
   loop delivers all later jobs too. */
static HWND poster;
static Slot tables[K_KINDS][SLOTS];

/* For texts handed to the host, which frees them with the COM allocator. The size counts the
   terminating zero: three characters take 8 bytes. Null stays null. */
static WCHAR* copy_text(LPCWSTR text) {
  if (text == NULL) return NULL;
  size_t size = (wcslen(text) + 1) * sizeof(WCHAR);
  WCHAR* out = (WCHAR*)CoTaskMemAlloc(size);
  memcpy(out, text, size);
  return out;
}

/* For texts that stay in this module and are released with free(). They must not be mixed with
   those of copy_text, which come from another allocator. */
static WCHAR* keep_text(LPCWSTR text) {
  if (text == NULL) return NULL;
  return _wcsdup(text);
}

/* Calls a handler through its slot table, since its type is not declared here. A result code has
   to be widened to pointer size by the caller before it can go in as the first argument. */
static HRESULT invoke(IUnknown* handler, void* a, void* b) {
  /* Invoke is slot 3 of every handler; its two arguments are pointer-sized or an HRESULT. */
  typedef HRESULT(STDMETHODCALLTYPE * Invoke)(IUnknown*, void*, void*);
  /* The first word of the object is the address of its table. Slots 0 to 2 belong to IUnknown, so
     the interface's own method comes next. */
  Invoke call = (Invoke)((void**)*(void***)handler)[3];
  return call(handler, a, b);
}

/* --- IUnknown and the E_NOTIMPL default --- */
static HRESULT STDMETHODCALLTYPE not_implemented(void) { return E_NOTIMPL; }

static ULONG STDMETHODCALLTYPE add_ref(Object* self) {
  return (ULONG)InterlockedIncrement(&self->refs);
}
/* Objects of no view, such as arguments, requests and responses, are freed with their last
   reference, together with what they own. The environment also has view -1, so it needs its own
   exception, or the static pointer would outlive it. */
static ULONG STDMETHODCALLTYPE release(Object* self) {
  LONG left = InterlockedDecrement(&self->refs);
  /* Objects of the views stay for the process (the test reads them after the host let go). */
  if (left == 0 && self->view < 0 && self->kind != K_ENV) {
    if (self->stream) IStream_Release(self->stream);
    if (self->response) release(self->response);
    free(self->text);
    free(self->json);
    free(self);
  }
  /* An object that is kept can be counted below zero; the answer then stays at 0. */
  return (ULONG)(left < 0 ? 0 : left);
}
/* A kind answers to IUnknown and to its own ids alone. Any other id gets a null pointer and
   E_NOINTERFACE, which is how the host learns that a later interface is not there. */
static HRESULT STDMETHODCALLTYPE query_interface(Object* self, REFIID iid, void** out) {
  BOOL ok = IsEqualGUID(iid, &iid_unknown);
  if (self->kind == K_CONTROLLER)
    ok = ok || IsEqualGUID(iid, &iid_controller) || IsEqualGUID(iid, &iid_controller2);
  if (self->kind == K_WEBVIEW) ok = ok || IsEqualGUID(iid, &iid_webview);
  if (self->kind == K_ENV) ok = ok || IsEqualGUID(iid, &iid_environment);
  if (!ok) {
    *out = NULL;
    return E_NOINTERFACE;
  }
  /* The pointer handed out carries a reference of its own, which the host must release. */
  add_ref(self);
  *out = self;
  return S_OK;
}

/* The zeroed memory matters: flag starts as FALSE, number as 0, and there is no text, stream or
   response. The one reference belongs to the caller. */
static Object* new_object(int kind, int view) {
  Object* object = (Object*)calloc(1, sizeof(Object));
  object->vtable = tables[kind];
  object->refs = 1;
  object->kind = kind;
  object->view = view;
  return object;
}

/* --- posting to the caller's loop --- */
typedef struct Job {
  int what; /* 0 environment ready, 1 controller ready, 2 script added, 3 navigate, 4 failed */
  /* A reference is held from posting until delivery; null for a navigation. */
  IUnknown* handler;
  int view;
  /* A copy owned by the job: the script's id for kind 2, the address for kind 3. */
  WCHAR* text;
} Job;

static BOOL run_navigation(int index, const WCHAR* uri);

/* Delivers one job when the thread's message loop gets to it, then frees it. Each job is posted
   once, so this is the only place that releases its handler and text. */
static LRESULT CALLBACK poster_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_APP + 1) return DefWindowProcW(window, message, wparam, lparam);
  Job* job = (Job*)lparam;
  switch (job->what) {
    case 0: invoke(job->handler, (void*)(LONG_PTR)S_OK, environment); break;
    case 1: invoke(job->handler, (void*)(LONG_PTR)S_OK, views[job->view].controller); break;
    /* The id belongs to the job, so it is valid only until the handler returns. */
    case 2: invoke(job->handler, (void*)(LONG_PTR)S_OK, (void*)job->text); break;
    /* The result is dropped: the host started this navigation itself and is not told here whether
       a handler cancelled it. */
    case 3: run_navigation(job->view, job->text); break;
    /* The failure comes with a null object, so the handler has to look at the result code first. */
    case 4: invoke(job->handler, (void*)(LONG_PTR)E_FAIL, NULL); break;
  }
  /* Undoes the AddRef of post_job. It comes after the call, so the handler stays alive while it
     runs. */
  if (job->handler) IUnknown_Release(job->handler);
  free(job->text);
  free(job);
  return 0;
}

/* Queues the completion instead of calling it, so the host's own call returns first. Jobs are
   delivered in the order they were posted. */
static void post_job(int what, IUnknown* handler, int view, const WCHAR* text) {
  if (poster == NULL) {
    WNDCLASSW window_class = {0};
    window_class.lpfnWndProc = poster_proc;
    window_class.hInstance = GetModuleHandleW(NULL);
    window_class.lpszClassName = L"FakeWebView2Poster";
    RegisterClassW(&window_class);
    /* A message-only window is not shown and takes no part in broadcasts; it exists just to
       receive jobs. */
    poster = CreateWindowW(L"FakeWebView2Poster", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL,
                           window_class.hInstance, NULL);
  }
  Job* job = (Job*)calloc(1, sizeof(Job));
  job->what = what;
  job->handler = handler;
  /* The caller may let go of its handler as soon as its call returns, long before the job is
     delivered. */
  if (handler) IUnknown_AddRef(handler);
  job->view = view;
  job->text = keep_text(text);
  PostMessageW(poster, WM_APP + 1, 0, (LPARAM)job);
}

/* Takes the first free entry and a reference to the handler. The token is the index plus one, so
   the first handler gets 1 and 0 is not used as a token. */
static void add_handler(IUnknown** list, IUnknown* handler, __int64* token) {
  for (int i = 0; i < MAX_HANDLERS; ++i) {
    if (list[i] == NULL) {
      IUnknown_AddRef(handler);
      list[i] = handler;
      if (token) *token = i + 1;
      return;
    }
  }
}

/* A program started by a test reports through a file: FAKE_WEBVIEW2_RECORD names it. */
static void record(const WCHAR* line) {
  WCHAR path[MAX_PATH];
  /* With the variable unset or empty nothing is written, so tests that load this module directly
     need no record file. */
  if (GetEnvironmentVariableW(L"FAKE_WEBVIEW2_RECORD", path, MAX_PATH) == 0) return;
  /* Append access puts each line at the end. The file is opened and closed for every line and may
     be shared, so the test can read it while the program runs and keeps the lines if the program
     is killed. */
  HANDLE file = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                            OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
  if (file == INVALID_HANDLE_VALUE) return;
  char utf8[4 * MAX_PATH];
  int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8, sizeof(utf8) - 1, NULL, NULL);
  if (size > 0) {
    /* With length -1 the terminating zero is converted and counted too, and the line break takes
       its place: "view 1" gives size 7, and byte 6 becomes the break. */
    utf8[size - 1] = '\n';
    DWORD written = 0;
    WriteFile(file, utf8, (DWORD)size, &written, NULL);
  }
  CloseHandle(file);
}

/* --- environment: slots 3 CreateCoreWebView2Controller, 4 CreateWebResourceResponse --- */
static HRESULT STDMETHODCALLTYPE env_create_controller(Object* self, HWND parent, IUnknown* done) {
  (void)self;
  if (view_count == MAX_VIEWS) return E_OUTOFMEMORY;
  /* The number is taken when the call is made, not when the controller is delivered, so views are
     counted in the order they were asked for. */
  int index = view_count++;
  View* view = &views[index];
  view->parent = parent;
  view->visible = TRUE;
  view->controller = new_object(K_CONTROLLER, index);
  view->webview = new_object(K_WEBVIEW, index);
  view->settings = new_object(K_SETTINGS, index);
  /* Zeroed memory would read as switched off, so "not set" needs a value of its own. */
  for (int i = 0; i < SLOTS; ++i) view->settings_values[i] = -1;
  WCHAR line[64];
  wsprintfW(line, L"view %d", index);
  /* Recorded before the completion is delivered: a line says that the view was asked for, not that
     the host already has it. */
  record(line);
  post_job(1, done, index, NULL);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE env_create_response(Object* self, IStream* content, int status,
                                                     LPCWSTR reason, LPCWSTR headers,
                                                     Object** out) {
  (void)self;
  (void)reason;
  /* With view -1 the response is freed by its last release. */
  Object* response = new_object(K_RESPONSE, -1);
  response->stream = content;
  /* The host may release its stream right after this call, while the response is read later in
     run_navigation. */
  if (content) IStream_AddRef(content);
  response->number = status;
  /* A response has no address of its own, so text holds its headers. */
  response->text = keep_text(headers);
  *out = response;
  return S_OK;
}

/* --- controller --- */
static View* view_of(Object* self) { return &views[self->view]; }
static HRESULT STDMETHODCALLTYPE ctl_get_visible(Object* self, BOOL* out) {
  *out = view_of(self)->visible;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_put_visible(Object* self, BOOL value) {
  view_of(self)->visible = value;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_get_bounds(Object* self, RECT* out) {
  *out = view_of(self)->bounds;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_put_bounds(Object* self, RECT value) {
  view_of(self)->bounds = value;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_get_zoom(Object* self, double* out) {
  *out = view_of(self)->zoom > 0 ? view_of(self)->zoom : 1.0;
  return S_OK;
}
/* Zero means "not set" in the view's record, so it is refused here along with negative values. */
static HRESULT STDMETHODCALLTYPE ctl_put_zoom(Object* self, double value) {
  if (value <= 0) return E_INVALIDARG;
  view_of(self)->zoom = value;
  return S_OK;
}
/* Only notes the closing. The view's objects and records stay, and later calls to them still work. */
static HRESULT STDMETHODCALLTYPE ctl_close(Object* self) {
  view_of(self)->closed = TRUE;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE ctl_get_webview(Object* self, Object** out) {
  *out = view_of(self)->webview;
  /* The host releases what it gets here, so the view's own reference must not be the one given
     away. */
  add_ref(*out);
  return S_OK;
}
/* On x64 a structure of four bytes is passed like an integer, so a DWORD receives it. Its first
   byte in memory is the alpha, which fake_background_alpha reads from background[0]. */
static HRESULT STDMETHODCALLTYPE ctl_put_background(Object* self, DWORD color) {
  /* COREWEBVIEW2_COLOR {A, R, G, B}, four bytes passed by value. */
  memcpy(view_of(self)->background, &color, 4);
  /* A separate mark is needed because an alpha of 0 is a valid, fully transparent background. */
  view_of(self)->background_set = TRUE;
  return S_OK;
}

/* --- settings: slots 3..20, get/put pairs; each use of the macro ends in a declaration that its
   semicolon closes, so the formatter reads it as one --- */
#define SETTING(n)                                                         \
  static HRESULT STDMETHODCALLTYPE set_get_##n(Object* self, BOOL* out) {  \
    *out = view_of(self)->settings_values[n] == 1;                         \
    return S_OK;                                                           \
  }                                                                        \
  static HRESULT STDMETHODCALLTYPE set_put_##n(Object* self, BOOL value) { \
    view_of(self)->settings_values[n] = value ? 1 : 0;                     \
    return S_OK;                                                           \
  }                                                                        \
  typedef int setting_##n##_defined
/* A getter answers TRUE only for a stored 1, so a setting that was not put, kept as -1, reads as
   FALSE. */
SETTING(0);
SETTING(1);
SETTING(2);
SETTING(3);
SETTING(4);
SETTING(5);
SETTING(6);
SETTING(7);
SETTING(8);

/* --- webview --- */
static HRESULT STDMETHODCALLTYPE wv_get_settings(Object* self, Object** out) {
  *out = view_of(self)->settings;
  add_ref(*out);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE wv_get_source(Object* self, LPWSTR* out) {
  *out = copy_text(view_of(self)->source ? view_of(self)->source : L"about:blank");
  return S_OK;
}
/* The navigation runs later from the message loop, so the host can still add handlers and filters
   after this call. fake_page_navigate, by contrast, runs at once. */
static HRESULT STDMETHODCALLTYPE wv_navigate(Object* self, LPCWSTR uri) {
  post_job(3, NULL, self->view, uri);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE wv_add_navigation(Object* self, IUnknown* h, __int64* t) {
  add_handler(view_of(self)->nav_handlers, h, t);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE wv_add_permission(Object* self, IUnknown* h, __int64* t) {
  add_handler(view_of(self)->permission_handlers, h, t);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE wv_add_message(Object* self, IUnknown* h, __int64* t) {
  add_handler(view_of(self)->message_handlers, h, t);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE wv_add_window(Object* self, IUnknown* h, __int64* t) {
  add_handler(view_of(self)->window_handlers, h, t);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE wv_add_resource(Object* self, IUnknown* h, __int64* t) {
  add_handler(view_of(self)->resource_handlers, h, t);
  return S_OK;
}
/* Accepts any token and leaves the lists as they are, so a handler that was removed goes on being
   called. */
static HRESULT STDMETHODCALLTYPE wv_remove_any(Object* self, __int64 token) {
  (void)self;
  (void)token;
  return S_OK;
}
/* The script is kept for the test to read and is not run. The completion is posted only if the
   host asked for one, with the same id for every script. */
static HRESULT STDMETHODCALLTYPE wv_add_script(Object* self, LPCWSTR script, IUnknown* done) {
  View* view = view_of(self);
  if (view->script_count == MAX_ITEMS) return E_OUTOFMEMORY;
  view->scripts[view->script_count++] = keep_text(script);
  if (done) post_job(2, done, self->view, L"script-id");
  return S_OK;
}
/* Kept apart from the added scripts, so a test can tell what was set up for each page from what
   was run once. */
static HRESULT STDMETHODCALLTYPE wv_execute_script(Object* self, LPCWSTR script, IUnknown* done) {
  View* view = view_of(self);
  (void)done; /* the host asks for no result */
  if (view->executed_count == MAX_ITEMS) return E_OUTOFMEMORY;
  view->executed[view->executed_count++] = keep_text(script);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE wv_post_json(Object* self, LPCWSTR json) {
  View* view = view_of(self);
  if (view->posted_count == MAX_ITEMS) return E_OUTOFMEMORY;
  view->posted[view->posted_count++] = keep_text(json);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE wv_open_devtools(Object* self) {
  view_of(self)->devtools_opened++;
  return S_OK;
}
/* The kind of resource is not looked at. The address pattern alone decides whether run_navigation
   asks the host for a document. */
static HRESULT STDMETHODCALLTYPE wv_add_filter(Object* self, LPCWSTR uri, int context) {
  (void)context;
  for (int i = 0; i < MAX_HANDLERS; ++i) {
    if (view_of(self)->filters[i] == NULL) {
      view_of(self)->filters[i] = keep_text(uri);
      return S_OK;
    }
  }
  return E_OUTOFMEMORY;
}

/* --- event arguments --- */
static HRESULT STDMETHODCALLTYPE args_get_text(Object* self, LPWSTR* out) {
  *out = copy_text(self->text);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE args_get_json(Object* self, LPWSTR* out) {
  *out = copy_text(self->json);
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE args_get_flag(Object* self, BOOL* out) {
  *out = self->flag;
  return S_OK;
}
/* Serves as Cancel for a navigation and as Handled for a new window; the table decides which one
   the host is calling. */
static HRESULT STDMETHODCALLTYPE args_put_flag(Object* self, BOOL value) {
  self->flag = value;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE args_get_number(Object* self, int* out) {
  *out = self->number;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE args_put_number(Object* self, int value) {
  self->number = value;
  return S_OK;
}
/* For yes-or-no questions that the scripted page has no state for, such as whether a navigation
   was redirected. */
static HRESULT STDMETHODCALLTYPE args_get_false(Object* self, BOOL* out) {
  (void)self;
  *out = FALSE;
  return S_OK;
}
/* Makes a new request at each call. It belongs to the caller and is freed by its last release. */
static HRESULT STDMETHODCALLTYPE args_get_request(Object* self, Object** out) {
  Object* request = new_object(K_REQUEST, -1);
  request->text = keep_text(self->text);
  *out = request;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE args_put_response(Object* self, Object* response) {
  /* The new response is taken before the old one is let go. In the other order, putting the same
     response again could free it in between. Null just clears the place. */
  if (response) add_ref(response);
  if (self->response) release(self->response);
  self->response = response;
  return S_OK;
}
static HRESULT STDMETHODCALLTYPE args_get_response(Object* self, Object** out) {
  *out = self->response;
  if (*out) add_ref(*out);
  return S_OK;
}

/* Runs its body once per process and must come before the host calls into any object. Each table
   gets the default in every slot first, and the real functions then replace it where they exist. */
static void fill_tables(void) {
  static BOOL filled;
  if (filled) return;
  filled = TRUE;
  for (int k = 0; k < K_KINDS; ++k) {
    for (int s = 0; s < SLOTS; ++s) tables[k][s] = (Slot)not_implemented;
    tables[k][0] = (Slot)query_interface;
    tables[k][1] = (Slot)add_ref;
    tables[k][2] = (Slot)release;
  }
  tables[K_ENV][3] = (Slot)env_create_controller;
  tables[K_ENV][4] = (Slot)env_create_response;

  tables[K_CONTROLLER][3] = (Slot)ctl_get_visible;
  tables[K_CONTROLLER][4] = (Slot)ctl_put_visible;
  tables[K_CONTROLLER][5] = (Slot)ctl_get_bounds;
  tables[K_CONTROLLER][6] = (Slot)ctl_put_bounds;
  tables[K_CONTROLLER][7] = (Slot)ctl_get_zoom;
  tables[K_CONTROLLER][8] = (Slot)ctl_put_zoom;
  tables[K_CONTROLLER][24] = (Slot)ctl_close;
  tables[K_CONTROLLER][25] = (Slot)ctl_get_webview;
  tables[K_CONTROLLER][27] = (Slot)ctl_put_background;

  Slot getters[] = {(Slot)set_get_0, (Slot)set_get_1, (Slot)set_get_2,
                    (Slot)set_get_3, (Slot)set_get_4, (Slot)set_get_5,
                    (Slot)set_get_6, (Slot)set_get_7, (Slot)set_get_8};
  Slot putters[] = {(Slot)set_put_0, (Slot)set_put_1, (Slot)set_put_2,
                    (Slot)set_put_3, (Slot)set_put_4, (Slot)set_put_5,
                    (Slot)set_put_6, (Slot)set_put_7, (Slot)set_put_8};
  /* Pair n takes slots 3 + 2n and 4 + 2n: pair 2 is read through slot 7 and written through slot
     8. */
  for (int i = 0; i < 9; ++i) {
    tables[K_SETTINGS][3 + 2 * i] = getters[i];
    tables[K_SETTINGS][4 + 2 * i] = putters[i];
  }

  /* The numbers left out here keep the default, so a host that begins to use another method gets
     E_NOTIMPL until it is added. */
  tables[K_WEBVIEW][3] = (Slot)wv_get_settings;
  tables[K_WEBVIEW][4] = (Slot)wv_get_source;
  tables[K_WEBVIEW][5] = (Slot)wv_navigate;
  tables[K_WEBVIEW][7] = (Slot)wv_add_navigation;
  tables[K_WEBVIEW][8] = (Slot)wv_remove_any;
  tables[K_WEBVIEW][23] = (Slot)wv_add_permission;
  tables[K_WEBVIEW][24] = (Slot)wv_remove_any;
  tables[K_WEBVIEW][27] = (Slot)wv_add_script;
  tables[K_WEBVIEW][29] = (Slot)wv_execute_script;
  tables[K_WEBVIEW][32] = (Slot)wv_post_json;
  tables[K_WEBVIEW][34] = (Slot)wv_add_message;
  tables[K_WEBVIEW][35] = (Slot)wv_remove_any;
  tables[K_WEBVIEW][44] = (Slot)wv_add_window;
  tables[K_WEBVIEW][45] = (Slot)wv_remove_any;
  tables[K_WEBVIEW][51] = (Slot)wv_open_devtools;
  tables[K_WEBVIEW][55] = (Slot)wv_add_resource;
  tables[K_WEBVIEW][56] = (Slot)wv_remove_any;
  tables[K_WEBVIEW][57] = (Slot)wv_add_filter;

  /* NavigationStartingEventArgs: 3 get_Uri, 4 get_IsUserInitiated, 5 get_IsRedirected,
   * 7 get_Cancel, 8 put_Cancel. */
  tables[K_NAV_ARGS][3] = (Slot)args_get_text;
  tables[K_NAV_ARGS][4] = (Slot)args_get_false;
  tables[K_NAV_ARGS][5] = (Slot)args_get_false;
  tables[K_NAV_ARGS][7] = (Slot)args_get_flag;
  tables[K_NAV_ARGS][8] = (Slot)args_put_flag;
  /* WebMessageReceivedEventArgs: 3 get_Source, 4 get_WebMessageAsJson. */
  tables[K_MESSAGE_ARGS][3] = (Slot)args_get_text;
  tables[K_MESSAGE_ARGS][4] = (Slot)args_get_json;
  /* NewWindowRequestedEventArgs: 3 get_Uri, 6 put_Handled, 7 get_Handled. */
  tables[K_WINDOW_ARGS][3] = (Slot)args_get_text;
  tables[K_WINDOW_ARGS][6] = (Slot)args_put_flag;
  tables[K_WINDOW_ARGS][7] = (Slot)args_get_flag;
  tables[K_WINDOW_ARGS][8] = (Slot)args_get_false;
  /* PermissionRequestedEventArgs: 3 get_Uri, 4 get_PermissionKind, 6 get_State, 7 put_State. */
  tables[K_PERMISSION_ARGS][3] = (Slot)args_get_text;
  /* BOOL has the size of an int, so the kind passes through flag unchanged. */
  tables[K_PERMISSION_ARGS][4] = (Slot)args_get_flag; /* kind kept in flag */
  tables[K_PERMISSION_ARGS][5] = (Slot)args_get_false;
  tables[K_PERMISSION_ARGS][6] = (Slot)args_get_number;
  tables[K_PERMISSION_ARGS][7] = (Slot)args_put_number;
  /* WebResourceRequestedEventArgs: 3 get_Request, 4 get_Response, 5 put_Response. */
  tables[K_RESOURCE_ARGS][3] = (Slot)args_get_request;
  tables[K_RESOURCE_ARGS][4] = (Slot)args_get_response;
  tables[K_RESOURCE_ARGS][5] = (Slot)args_put_response;
  /* WebResourceRequest: 3 get_Uri. */
  tables[K_REQUEST][3] = (Slot)args_get_text;
  /* WebResourceResponse: 6 get_StatusCode. */
  tables[K_RESPONSE][6] = (Slot)args_get_number;
}

/* Only a star at the end is a wildcard: "ab*" fits whatever begins with "ab", while "a*b" fits
   just itself. The length is tested first, so an empty filter does not read before its start. */
static BOOL matches(const WCHAR* filter, const WCHAR* uri) {
  size_t length = wcslen(filter);
  if (length > 0 && filter[length - 1] == L'*') return wcsncmp(filter, uri, length - 1) == 0;
  return wcscmp(filter, uri) == 0;
}

/* Asks the navigation handlers first, then replaces the page's address and clears its document,
   and last fetches a new document from the host if a filter covers the address. Answers TRUE when
   the host cancelled and FALSE otherwise, with or without a document. */
static BOOL run_navigation(int index, const WCHAR* uri) {
  View* view = &views[index];
  Object* args = new_object(K_NAV_ARGS, -1);
  args->text = keep_text(uri);
  /* Every handler is called, even after one has cancelled, and all of them share one arguments
     object, so the value set last counts. */
  for (int i = 0; i < MAX_HANDLERS; ++i)
    if (view->nav_handlers[i]) invoke(view->nav_handlers[i], view->webview, args);
  /* Has to be read before the release, which may free the arguments. */
  const BOOL cancelled = args->flag;
  release(args);
  if (cancelled) return TRUE;

  /* Reached only by a navigation that goes ahead; a cancelled one leaves the former address and
     document as they were. */
  free(view->source);
  view->source = keep_text(uri);
  free(view->document);
  view->document = NULL;
  view->document_size = 0;
  /* A status of 0 afterwards means that the host gave no response. */
  view->document_status = 0;
  BOOL filtered = FALSE;
  for (int i = 0; i < MAX_HANDLERS; ++i)
    if (view->filters[i] && matches(view->filters[i], uri)) filtered = TRUE;
  /* For an address that no filter covers, the page has moved on, but its document stays empty. */
  if (!filtered) return FALSE;
  Object* request = new_object(K_RESOURCE_ARGS, -1);
  request->text = keep_text(uri);
  for (int i = 0; i < MAX_HANDLERS; ++i)
    if (view->resource_handlers[i]) invoke(view->resource_handlers[i], view->webview, request);
  /* Borrowed from the arguments without a reference of its own, so it may be used only until they
     are released below. */
  Object* response = request->response;
  if (response) {
    view->document_status = response->number;
    free(view->document_headers);
    view->document_headers = keep_text(response->text);
    if (response->stream) {
      STATSTG stat;
      /* Asked for without the name, which would otherwise be allocated for the caller to free. */
      IStream_Stat(response->stream, &stat, STATFLAG_NONAME);
      LARGE_INTEGER zero = {0};
      /* The host may have left the position at the end after writing. Without going back to the
         start, the read could return nothing. */
      IStream_Seek(response->stream, zero, STREAM_SEEK_SET, NULL);
      view->document_size = (int)stat.cbSize.QuadPart;
      /* The extra byte keeps the size above zero for an empty body; it is not counted in
         document_size. */
      view->document = (char*)malloc((size_t)view->document_size + 1);
      ULONG read = 0;
      IStream_Read(response->stream, view->document, (ULONG)view->document_size, &read);
      /* The count actually read replaces the announced size, in case the stream gives less. */
      view->document_size = (int)read;
    }
  }
  release(request);
  return FALSE;
}

/* A creation that fails as a runtime in the middle of an update may: the first n calls of the
 * process, where FAKE_WEBVIEW2_FAIL=n fails them in the handler and FAKE_WEBVIEW2_FAIL_AT_ONCE=n
 * answers the call itself with the failure. */
static int creations;
/* The current call is already counted in creations, so a value of 1 fails call 1 and lets call 2
   through. Text that is not a number reads as 0 and fails nothing. */
static BOOL fails_now(const WCHAR* variable) {
  WCHAR value[16];
  if (GetEnvironmentVariableW(variable, value, 16) == 0) return FALSE;
  return creations <= _wtoi(value);
}

/* --- creating the environment: the loader's export, or the runtime's own --- */
static HRESULT create_environment(PCWSTR data_folder, IUnknown* options, IUnknown* done) {
  /* Refused before it is counted, so it uses up none of the failures that were asked for. */
  if (done == NULL) return E_INVALIDARG;
  ++creations;
  /* Tested first, and the handler is not called in this case: the host learns of the failure from
     the returned value alone. */
  if (fails_now(L"FAKE_WEBVIEW2_FAIL_AT_ONCE")) {
    record(L"failed at once");
    return E_FAIL;
  }
  if (fails_now(L"FAKE_WEBVIEW2_FAIL")) {
    record(L"failed");
    /* The call itself succeeds and the failure arrives later through the handler, so the host has
       to deal with both ways. */
    post_job(4, done, -1, NULL);
    return S_OK;
  }
  fill_tables();
  if (options != NULL) {
    /* ICoreWebView2EnvironmentOptions slot 7: get_TargetCompatibleBrowserVersion; slot 3:
     * get_AdditionalBrowserArguments. */
    typedef HRESULT(STDMETHODCALLTYPE * GetText)(IUnknown*, LPWSTR*);
    /* The options are an object of the host, so they are read through its slot table, as invoke()
       does for handlers. */
    GetText get_version = (GetText)((void**)*(void***)options)[7];
    GetText get_arguments = (GetText)((void**)*(void***)options)[3];
    LPWSTR version = NULL;
    if (SUCCEEDED(get_version(options, &version)) && version != NULL) {
      WCHAR line[128];
      wsprintfW(line, L"target %s", version);
      record(line);
      /* The host allocated the text for its caller, so it is freed here after use. */
      CoTaskMemFree(version);
    }
    LPWSTR arguments = NULL;
    if (SUCCEEDED(get_arguments(options, &arguments)) && arguments != NULL) {
      /* An empty text writes no line, so a record shows arguments only when there are some. */
      if (arguments[0] != L'\0') {
        WCHAR line[256];
        wsprintfW(line, L"arguments %s", arguments);
        record(line);
      }
      CoTaskMemFree(arguments);
    }
  }
  /* Null keeps the folder from an earlier creation. A path too long for the buffer is cut and
     still terminated. */
  if (data_folder) lstrcpynW(user_data_folder, data_folder, MAX_PATH);
  WCHAR line[MAX_PATH + 16];
  wsprintfW(line, L"profile %s", user_data_folder);
  record(line);
  if (environment == NULL) environment = new_object(K_ENV, -1);
  /* The host gets the environment from its message loop, after this call has returned. */
  post_job(0, done, -1, NULL);
  return S_OK;
}

#ifdef FAKE_EMBEDDED_BROWSER
/* Built as the runtime's EmbeddedBrowserWebView.dll: the entry point the loader calls, which
 * names the runtime by the folder it was loaded from. */
EXPORT HRESULT STDMETHODCALLTYPE
CreateWebViewEnvironmentWithOptionsInternal(BOOL check_running_instance, int runtime_type,
                                            PCWSTR data_folder, IUnknown* options, IUnknown* done) {
  WCHAR self[MAX_PATH];
  HMODULE module = NULL;
  /* The address of this function finds the module it lies in; asking without an address would name
     the program instead. The reference count is left alone, so there is nothing to free
     afterwards. */
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      (LPCWSTR)(void*)CreateWebViewEnvironmentWithOptionsInternal, &module);
  GetModuleFileNameW(module, self, MAX_PATH);
  WCHAR line[MAX_PATH + 64];
  wsprintfW(line, L"runtime %s type %d check %d", self, runtime_type,
            check_running_instance ? 1 : 0);
  /* Written before the creation can fail, so each attempt leaves a runtime line, including those
     that end in a failure. */
  record(line);
  return create_environment(data_folder, options, done);
}
#else
/* Stands beside the program as its loader. The folder argument is ignored, and the answer for an
   absent runtime comes before anything is recorded or counted. */
EXPORT HRESULT STDMETHODCALLTYPE CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder,
                                                                          PCWSTR data_folder,
                                                                          IUnknown* options,
                                                                          IUnknown* done) {
  (void)browser_folder;
  /* What the real loader answers when no runtime is installed. */
  if (GetEnvironmentVariableW(L"FAKE_WEBVIEW2_NO_RUNTIME", NULL, 0) > 0)
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  /* Tells the test that the loader's export was called and not the runtime's own entry point,
     which writes its path instead. */
  record(L"loader");
  return create_environment(data_folder, options, done);
}
#endif

/* --- the test's side: the scripted page and what the host did --- */
static View* view_at(int index) { return index >= 0 && index < view_count ? &views[index] : NULL; }

EXPORT int fake_view_count(void) { return view_count; }
EXPORT const WCHAR* fake_user_data_folder(void) { return user_data_folder; }
/* This and the other readers check the index first. An unknown view gives null or -1, which keeps
   it apart from a view whose value is 0. */
EXPORT HWND fake_parent(int index) { return view_at(index) ? views[index].parent : NULL; }
EXPORT double fake_zoom(int index) {
  return view_at(index) ? (views[index].zoom > 0 ? views[index].zoom : 1.0) : -1.0;
}
EXPORT int fake_visible(int index) { return view_at(index) ? views[index].visible : -1; }
EXPORT int fake_closed(int index) { return view_at(index) ? views[index].closed : -1; }
/* An unknown view and one whose bounds were not set both give an empty rectangle. */
EXPORT RECT fake_bounds(int index) {
  RECT none = {0, 0, 0, 0};
  return view_at(index) ? views[index].bounds : none;
}
/* The background's alpha, or -1 when the host never set one. */
EXPORT int fake_background_alpha(int index) {
  View* view = view_at(index);
  return view && view->background_set ? view->background[0] : -1;
}
/* A setting by its put slot's pair number (0 IsScriptEnabled ... 8 IsBuiltInErrorPageEnabled):
 * 1 on, 0 off, -1 never set. */
EXPORT int fake_setting(int index, int pair) {
  return view_at(index) && pair >= 0 && pair < 9 ? views[index].settings_values[pair] : -1;
}
EXPORT int fake_devtools_opened(int index) {
  return view_at(index) ? views[index].devtools_opened : -1;
}
/* Null for an unknown view and also for one that has not navigated yet. The text is lent and is
   freed by the view's next navigation. */
EXPORT const WCHAR* fake_source(int index) { return view_at(index) ? views[index].source : NULL; }
/* Returns the size and lends the bytes, which the view's next navigation frees. For an unknown
   view it answers -1 and leaves both outputs untouched. */
EXPORT int fake_document(int index, const char** bytes, int* status) {
  View* view = view_at(index);
  if (!view) return -1;
  *bytes = view->document;
  *status = view->document_status;
  return view->document_size;
}
EXPORT const WCHAR* fake_document_headers(int index) {
  return view_at(index) ? views[index].document_headers : NULL;
}
EXPORT int fake_script_count(int index) { return view_at(index) ? views[index].script_count : -1; }
/* An index out of range gives null. The text stays owned by the view and must not be freed. */
EXPORT const WCHAR* fake_script(int index, int n) {
  View* view = view_at(index);
  return view && n >= 0 && n < view->script_count ? view->scripts[n] : NULL;
}
EXPORT int fake_executed_count(int index) {
  return view_at(index) ? views[index].executed_count : -1;
}
EXPORT const WCHAR* fake_executed(int index, int n) {
  View* view = view_at(index);
  return view && n >= 0 && n < view->executed_count ? view->executed[n] : NULL;
}
EXPORT int fake_posted_count(int index) { return view_at(index) ? views[index].posted_count : -1; }
EXPORT const WCHAR* fake_posted(int index, int n) {
  View* view = view_at(index);
  return view && n >= 0 && n < view->posted_count ? view->posted[n] : NULL;
}

/* The page posts `json` (chrome.webview.postMessage) from a document at `source`. */
EXPORT void fake_page_post(int index, const WCHAR* source, const WCHAR* json) {
  /* The handlers run before this returns, so the test can look at the host's reaction at once. The
     source is free to choose, which lets a test send a message as a foreign page. */
  View* view = view_at(index);
  if (!view) return;
  Object* args = new_object(K_MESSAGE_ARGS, -1);
  args->text = keep_text(source);
  args->json = keep_text(json);
  for (int i = 0; i < MAX_HANDLERS; ++i)
    if (view->message_handlers[i]) invoke(view->message_handlers[i], view->webview, args);
  release(args);
}
/* The page navigates (a link, location.href): runs now, answers whether the host cancelled. */
EXPORT int fake_page_navigate(int index, const WCHAR* uri) {
  View* view = view_at(index);
  if (!view) return -1;
  return run_navigation(index, uri);
}
/* window.open or a target=_blank link: answers whether the host marked it handled. */
EXPORT int fake_page_open_window(int index, const WCHAR* uri) {
  View* view = view_at(index);
  if (!view) return -1;
  Object* args = new_object(K_WINDOW_ARGS, -1);
  args->text = keep_text(uri);
  for (int i = 0; i < MAX_HANDLERS; ++i)
    if (view->window_handlers[i]) invoke(view->window_handlers[i], view->webview, args);
  /* The flag starts as FALSE, so the answer is 0 when no handler marked the window. It is read
     before the release frees the arguments. */
  int handled = args->flag;
  release(args);
  return handled;
}
/* getUserMedia and friends: answers the state the host set (0 default, 1 allow, 2 deny). */
EXPORT int fake_page_ask_permission(int index, const WCHAR* uri, int kind) {
  View* view = view_at(index);
  if (!view) return -1;
  Object* args = new_object(K_PERMISSION_ARGS, -1);
  args->text = keep_text(uri);
  /* The kind goes into flag because number is read back below as the host's answer. */
  args->flag = kind;
  for (int i = 0; i < MAX_HANDLERS; ++i)
    if (view->permission_handlers[i]) invoke(view->permission_handlers[i], view->webview, args);
  /* Still 0, the default state, when no handler has set one. */
  int state = args->number;
  release(args);
  return state;
}
