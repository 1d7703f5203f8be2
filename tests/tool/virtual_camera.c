/* A camera for the tests on machines without one: a GStreamer device provider that offers one video
 * source, a test pattern or a still picture at 1920 x 1080, as a real camera is offered (class
 * Video/Source, a device path, its formats). Loaded through GST_PLUGIN_PATH by the tests only. */
#include <gst/gst.h>

#define LENDRA_TYPE_VIRTUAL_CAMERA (lendra_virtual_camera_get_type())
G_DECLARE_FINAL_TYPE(LendraVirtualCamera, lendra_virtual_camera, LENDRA, VIRTUAL_CAMERA, GstDevice)
struct _LendraVirtualCamera
{
    GstDevice parent;
};
G_DEFINE_TYPE(LendraVirtualCamera, lendra_virtual_camera, GST_TYPE_DEVICE)

/* A still picture shown as a camera shows a scene: decoded once, then repeated as live frames in the
 * format and size the camera is asked for. */
static GstElement* picture_source(const char* path, const gchar* name)
{
    GstElement* bin = gst_bin_new(name);
    GstElement* file = gst_element_factory_make("filesrc", NULL);
    GstElement* decode = gst_element_factory_make("pngdec", NULL);
    GstElement* convert = gst_element_factory_make("videoconvert", NULL);
    GstElement* scale = gst_element_factory_make("videoscale", NULL);
    GstElement* freeze = gst_element_factory_make("imagefreeze", NULL);
    if (!file || !decode || !convert || !scale || !freeze) {
        g_warning("lendra virtual camera: filesrc, pngdec, videoconvert, videoscale or imagefreeze missing");
        gst_object_unref(bin);
        return NULL;
    }
    g_object_set(file, "location", path, NULL);
    g_object_set(freeze, "is-live", TRUE, NULL);
    gst_bin_add_many(GST_BIN(bin), file, decode, convert, scale, freeze, NULL);
    if (!gst_element_link_many(file, decode, convert, scale, freeze, NULL)) {
        gst_object_unref(bin);
        return NULL;
    }
    GstPad* pad = gst_element_get_static_pad(freeze, "src");
    gst_element_add_pad(bin, gst_ghost_pad_new("src", pad));
    gst_object_unref(pad);
    return bin;
}

/* LENDRA_VIRTUAL_CAMERA_PICTURE=file.png shows that picture; otherwise a moving test pattern. */
static GstElement* lendra_virtual_camera_create_element(GstDevice* device, const gchar* name)
{
    (void)device;
    const char* picture = g_getenv("LENDRA_VIRTUAL_CAMERA_PICTURE");
    if (picture && *picture)
        return picture_source(picture, name);
    GstElement* source = gst_element_factory_make("videotestsrc", name);
    if (source)
        g_object_set(source, "is-live", TRUE, NULL);
    return source;
}

static void lendra_virtual_camera_class_init(LendraVirtualCameraClass* klass)
{
    GST_DEVICE_CLASS(klass)->create_element = lendra_virtual_camera_create_element;
}

static void lendra_virtual_camera_init(LendraVirtualCamera* self)
{
    (void)self;
}

#define LENDRA_TYPE_VIRTUAL_PROVIDER (lendra_virtual_provider_get_type())
G_DECLARE_FINAL_TYPE(LendraVirtualProvider, lendra_virtual_provider, LENDRA, VIRTUAL_PROVIDER, GstDeviceProvider)
struct _LendraVirtualProvider
{
    GstDeviceProvider parent;
};
G_DEFINE_TYPE(LendraVirtualProvider, lendra_virtual_provider, GST_TYPE_DEVICE_PROVIDER)

static GstDevice* make_camera(const char* name, const char* path)
{
    /* One full-HD format: its photo must come out 1800 x 1012 (scaled down, sizes truncated). */
    GstCaps* caps = gst_caps_from_string("video/x-raw, format=(string)YUY2, width=(int)1920, height=(int)1080, "
                                         "framerate=(fraction)15/1");
    GstStructure* properties = gst_structure_new("lendra-virtual-camera", "device.path", G_TYPE_STRING, path,
                                                 "device.api", G_TYPE_STRING, "lendra-test", NULL);
    GstDevice* device = g_object_new(LENDRA_TYPE_VIRTUAL_CAMERA, "display-name", name, "device-class", "Video/Source",
                                     "caps", caps, "properties", properties, NULL);
    gst_caps_unref(caps);
    gst_structure_free(properties);
    return device;
}

/* LENDRA_VIRTUAL_CAMERAS=n offers n cameras (default 1); 0 offers none. */
static GList* lendra_virtual_provider_probe(GstDeviceProvider* provider)
{
    (void)provider;
    const char* wanted = g_getenv("LENDRA_VIRTUAL_CAMERAS");
    int count = wanted ? atoi(wanted) : 1;
    GList* devices = NULL;
    for (int i = 0; i < count && i < 4; ++i) {
        char name[64], path[64];
        g_snprintf(name, sizeof name, "Caméra d’essai %d", i + 1);
        g_snprintf(path, sizeof path, "/dev/lendra-test-camera%d", i);
        devices = g_list_append(devices, make_camera(name, path));
    }
    return devices;
}

static void lendra_virtual_provider_class_init(LendraVirtualProviderClass* klass)
{
    GstDeviceProviderClass* provider = GST_DEVICE_PROVIDER_CLASS(klass);
    provider->probe = lendra_virtual_provider_probe;
    gst_device_provider_class_set_static_metadata(provider, "Lendra test cameras", "Source/Video",
                                                  "Test pattern cameras for the tests", "Quillby-Lendra");
}

static void lendra_virtual_provider_init(LendraVirtualProvider* self)
{
    (void)self;
}

static gboolean plugin_init(GstPlugin* plugin)
{
    return gst_device_provider_register(plugin, "lendravirtualcameras", GST_RANK_PRIMARY, LENDRA_TYPE_VIRTUAL_PROVIDER);
}

#define PACKAGE "lendra"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, lendravirtualcamera, "Test cameras for Quillby-Lendra",
                  plugin_init, "1.0", "LGPL", "Quillby-Lendra", "https://example.invalid")
