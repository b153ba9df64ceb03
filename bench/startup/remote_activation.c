/* The baseline for a second launch: the least a GtkApplication does to hand its command line
 * to the instance that holds its name.
 *
 *   remote-activation [ARG...]
 *
 * It registers on the session bus with the program's flags. As the first instance it opens
 * no window and waits; every command line that reaches it is answered with status 0. As a
 * second instance it hands its arguments over with g_application_run and exits with the
 * first instance's answer: the road a second launch of the program should take, with
 * nothing of its own on it. Built with REMOTE_ACTIVATION_LINKS_WEBKIT it also loads WebKit's
 * libraries at start, as the program does, and does nothing more with them. */
#include <gtk/gtk.h>
#ifdef REMOTE_ACTIVATION_LINKS_WEBKIT
#include <webkit2/webkit2.h>
#endif

static int on_command_line(GApplication *app, GApplicationCommandLine *command_line, gpointer unused)
{
    (void)app;
    (void)command_line;
    (void)unused;
    return 0;
}

/* Only the first instance stays, until it is ended; a hold taken before g_application_run
 * would keep a second one in its loop too. */
static void on_startup(GApplication *app, gpointer unused)
{
    (void)unused;
    g_application_hold(app);
}

static void on_activate(GApplication *app, gpointer unused)
{
    (void)app;
    (void)unused;
}

int main(int argc, char **argv)
{
#ifdef REMOTE_ACTIVATION_LINKS_WEBKIT
    /* One call keeps the link to WebKit (the linker drops libraries nothing uses). */
    if (argc < 0)
        return (int)webkit_get_major_version();
#endif
    GtkApplication *app = gtk_application_new("vn.mirvale.bench.RemoteActivation", G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), NULL);
    g_signal_connect(app, "startup", G_CALLBACK(on_startup), NULL);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
    int status = g_application_run(G_APPLICATION(app), argc, argv);
    g_object_unref(app);
    return status;
}
