package com.quorvane.qvt.jni;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;

/**
 * Loads the native exporter library for the running platform before {@link QvtJNI} is used.
 *
 * <p>In this order: a library this class loaded before; the library in the folder named by the
 * system property {@code qvt.library.path}; the library carried inside this jar under
 * {@code <os>-<arch>/}, copied into a temporary folder of its own (owner-only, a name nobody can
 * predict, removed when the JVM exits where the platform allows) after its SHA-256 was checked
 * against the digest recorded beside it when the jar was built. The library of {@code
 * qvt.library.path} is checked against the same digest before it is loaded: a file that merely
 * has the library's name is never loaded. When none fits, an {@link UnsatisfiedLinkError} names
 * the platform and everything that was tried.
 *
 * <p>A JVM that dies without its exit hooks (SIGKILL, a crash) leaves its copy behind: every
 * load removes the copies of ours whose JVM is gone, or which an earlier boot of the machine left.
 */
public final class QvtNative {
  /** The system property naming a folder that holds the library; it wins over the jar's copy. */
  public static final String LIBRARY_PATH_PROPERTY = "qvt.library.path";

  // Guards loadedFrom: one load per class loader, however many threads ask at once.
  private static final Object LOCK = new Object();
  private static Path loadedFrom;

  private QvtNative() {}

  /** Loads the library once; later calls return at once. */
  public static void load() {
    synchronized (LOCK) {
      if (loadedFrom == null) loadedFrom = loadOnce();
    }
  }

  /** The file the library was loaded from, or null before {@link #load()} succeeded. */
  public static Path loadedFrom() {
    synchronized (LOCK) {
      return loadedFrom;
    }
  }

  /** The folder name of this platform inside the jar, for example "linux-x86_64". */
  public static String platform() {
    return operatingSystem() + "-" + architecture();
  }

  private static Path loadOnce() {
    final String platform = platform();
    final String fileName = libraryFileName();
    final List<String> tried = new ArrayList<>();

    removeCopiesOfDeadJvms();
    final String resource = platform + "/" + fileName;
    final String folder = System.getProperty(LIBRARY_PATH_PROPERTY);
    if (folder != null && !folder.isEmpty()) {
      // A folder named on purpose is not quietly replaced by the jar's copy.
      Path library = Paths.get(folder, fileName).toAbsolutePath();
      if (!Files.isRegularFile(library)) {
        tried.add(LIBRARY_PATH_PROPERTY + "=" + folder + ": no " + fileName + " there");
        throw failure(platform, tried);
      }
      // Loading runs the file's own code: only the library this jar was built with is loaded.
      final byte[] recorded = readResource(resource + ".sha256");
      if (recorded == null) {
        tried.add(library + ": not checked, the jar records no digest " + resource + ".sha256");
        throw failure(platform, tried);
      }
      final String expected = new String(recorded, StandardCharsets.US_ASCII).trim().toLowerCase(Locale.ROOT);
      final String actual;
      try {
        actual = sha256(Files.readAllBytes(library));
      } catch (IOException e) {
        tried.add(library + ": cannot be read: " + e);
        throw failure(platform, tried);
      }
      if (!actual.equals(expected)) {
        tried.add(library + " refused, its SHA-256 " + actual + " is not the recorded " + expected);
        throw failure(platform, tried);
      }
      try {
        System.load(library.toString());
        return library;
      } catch (UnsatisfiedLinkError e) {
        tried.add(library + ": " + e.getMessage());
        throw failure(platform, tried);
      }
    }
    tried.add(LIBRARY_PATH_PROPERTY + " not set");

    final byte[] library = readResource(resource);
    if (library == null) {
      tried.add("jar: no " + resource);
      throw failure(platform, tried);
    }
    final byte[] digestFile = readResource(resource + ".sha256");
    if (digestFile == null) {
      tried.add("jar: " + resource + " without its digest " + resource + ".sha256");
      throw failure(platform, tried);
    }
    final String expected = new String(digestFile, StandardCharsets.US_ASCII).trim().toLowerCase(Locale.ROOT);
    final String actual = sha256(library);
    if (!actual.equals(expected)) {
      tried.add("jar: " + resource + " refused, its SHA-256 " + actual + " is not the recorded " + expected);
      throw failure(platform, tried);
    }
    final Path extracted;
    try {
      extracted = extract(library, fileName);
    } catch (IOException e) {
      tried.add("jar: " + resource + " could not be copied to a temporary folder: " + e);
      throw failure(platform, tried);
    }
    try {
      System.load(extracted.toString());
      return extracted;
    } catch (UnsatisfiedLinkError e) {
      tried.add("jar: " + resource + " copied to " + extracted + ": " + e.getMessage());
      throw failure(platform, tried);
    }
  }

  private static Path extract(byte[] library, String fileName) throws IOException {
    final boolean posix = FileSystems.getDefault().supportedFileAttributeViews().contains("posix");
    final Path folder =
        posix
            ? Files.createTempDirectory(
                FOLDER_PREFIX, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")))
            : Files.createTempDirectory(FOLDER_PREFIX);
    // Files registered later are deleted first: the library, the owner file, then the folder.
    folder.toFile().deleteOnExit();
    final Path owner = folder.resolve(OWNER_FILE);
    Files.write(owner, ownerText().getBytes(StandardCharsets.US_ASCII), StandardOpenOption.CREATE_NEW);
    owner.toFile().deleteOnExit();
    final Path target = folder.resolve(fileName);
    if (posix) {
      Files.createFile(target, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rw-------")));
    } else {
      Files.createFile(target);
    }
    target.toFile().deleteOnExit();
    Files.write(target, library, StandardOpenOption.WRITE, StandardOpenOption.TRUNCATE_EXISTING);
    if (posix) Files.setPosixFilePermissions(target, PosixFilePermissions.fromString("r-x------"));
    return target;
  }

  // In each extraction folder: the JVM that made it, as "pid start-millis boot-id".
  private static final String OWNER_FILE = "owner";
  private static final String FOLDER_PREFIX = "qvt-engine-";

  private static String ownerText() {
    final ProcessHandle self = ProcessHandle.current();
    final long started = self.info().startInstant().map(i -> i.toEpochMilli()).orElse(0L);
    return self.pid() + " " + started + " " + bootId() + "\n";
  }

  // The kernel's id of this boot, where there is one: a folder of an earlier boot is stale
  // whatever process now has its number.
  private static String bootId() {
    try {
      return new String(Files.readAllBytes(Paths.get("/proc/sys/kernel/random/boot_id")), StandardCharsets.US_ASCII)
          .trim();
    } catch (IOException | RuntimeException e) {
      return "-";
    }
  }

  // Whether the owner file names a JVM that is still alive in this boot.
  private static boolean ownerAlive(String text) {
    final String[] fields = text.trim().split(" ");
    if (fields.length != 3) return true;  // not one we wrote: leave it
    final long pid;
    final long started;
    try {
      pid = Long.parseLong(fields[0]);
      started = Long.parseLong(fields[1]);
    } catch (NumberFormatException e) {
      return true;
    }
    if (!fields[2].equals("-") && !fields[2].equals(bootId())) return false;
    final java.util.Optional<ProcessHandle> process = ProcessHandle.of(pid);
    if (!process.isPresent() || !process.get().isAlive()) return false;
    // Another process with the same number is not the owner.
    final long processStarted = process.get().info().startInstant().map(i -> i.toEpochMilli()).orElse(started);
    return Math.abs(processStarted - started) < 2000;
  }

  // Removes the extraction folders under java.io.tmpdir that a dead JVM left. Only folders of
  // ours: named as this class names them, holding an owner file it wrote and nothing but the
  // library besides; never through a link. Failures are ignored: a folder that cannot be removed
  // now is tried again at the next load.
  private static void removeCopiesOfDeadJvms() {
    final Path temporary = Paths.get(System.getProperty("java.io.tmpdir", "."));
    final String libraryName = libraryFileName();
    try (java.nio.file.DirectoryStream<Path> entries = Files.newDirectoryStream(temporary, FOLDER_PREFIX + "*")) {
      for (Path folder : entries) {
        try {
          if (!Files.isDirectory(folder, java.nio.file.LinkOption.NOFOLLOW_LINKS)) continue;
          final Path owner = folder.resolve(OWNER_FILE);
          if (!Files.isRegularFile(owner, java.nio.file.LinkOption.NOFOLLOW_LINKS) || Files.size(owner) > 200) continue;
          if (ownerAlive(new String(Files.readAllBytes(owner), StandardCharsets.US_ASCII))) continue;
          final List<Path> inside = new ArrayList<>();
          try (java.nio.file.DirectoryStream<Path> files = Files.newDirectoryStream(folder)) {
            for (Path file : files) inside.add(file);
          }
          boolean ours = true;
          for (Path file : inside) {
            final String name = file.getFileName().toString();
            ours &= (name.equals(OWNER_FILE) || name.equals(libraryName))
                && !Files.isDirectory(file, java.nio.file.LinkOption.NOFOLLOW_LINKS);
          }
          if (!ours) continue;
          for (Path file : inside) Files.deleteIfExists(file);
          Files.deleteIfExists(folder);
        } catch (IOException | RuntimeException e) {
          // Left for the next load.
        }
      }
    } catch (IOException | RuntimeException e) {
      // No temporary folder to look at.
    }
  }

  private static byte[] readResource(String name) {
    try (InputStream in = QvtNative.class.getClassLoader().getResourceAsStream(name)) {
      if (in == null) return null;
      ByteArrayOutputStream out = new ByteArrayOutputStream();
      byte[] buffer = new byte[1 << 16];
      for (int got; (got = in.read(buffer)) > 0; ) out.write(buffer, 0, got);
      return out.toByteArray();
    } catch (IOException e) {
      return null;
    }
  }

  private static String sha256(byte[] data) {
    try {
      StringBuilder hex = new StringBuilder();
      for (byte b : MessageDigest.getInstance("SHA-256").digest(data)) hex.append(String.format("%02x", b));
      return hex.toString();
    } catch (NoSuchAlgorithmException e) {
      throw new IllegalStateException("SHA-256 is missing from this JVM", e);
    }
  }

  private static UnsatisfiedLinkError failure(String platform, List<String> tried) {
    return new UnsatisfiedLinkError(
        "No QvtEngine library for " + platform + " (" + System.getProperty("os.name") + ", "
            + System.getProperty("os.arch") + "); tried: " + String.join("; ", tried));
  }

  private static String operatingSystem() {
    String name = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
    if (name.startsWith("windows")) return "windows";
    if (name.startsWith("linux")) return "linux";
    return name.replaceAll("[^a-z0-9]+", "");
  }

  private static String architecture() {
    String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
    if (arch.equals("amd64") || arch.equals("x86_64")) return "x86_64";
    return arch.replaceAll("[^a-z0-9_]+", "");
  }

  private static String libraryFileName() {
    return operatingSystem().equals("windows") ? "QvtEngine.dll" : "libQvtEngine.so";
  }
}
