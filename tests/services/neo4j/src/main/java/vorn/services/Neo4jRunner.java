package vorn.services;

import java.io.IOException;
import java.net.URI;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import org.neo4j.configuration.GraphDatabaseSettings;
import org.neo4j.configuration.connectors.BoltConnector;
import org.neo4j.configuration.helpers.SocketAddress;
import org.neo4j.harness.Neo4j;
import org.neo4j.harness.Neo4jBuilders;

/**
 * Runs a Neo4j server in this process for the test suite: Bolt on a loopback port the OS picks,
 * authentication on, no HTTP server. Once Bolt accepts logins it writes the Bolt URI to the ready
 * file (atomically, so a reader never sees half a line) and then runs until it is terminated.
 *
 * <p>Arguments: work directory, ready file. The password comes from VORN_NEO4J_PASSWORD so that it
 * does not show in the process list.
 */
public final class Neo4jRunner {
  private Neo4jRunner() {}

  public static void main(String[] args) throws Exception {
    if (args.length != 2) {
      System.err.println("usage: Neo4jRunner <work-dir> <ready-file>");
      System.exit(2);
    }
    Path workDir = Path.of(args[0]);
    Path readyFile = Path.of(args[1]);
    String password = System.getenv("VORN_NEO4J_PASSWORD");
    if (password == null || password.length() < 8) {
      System.err.println("VORN_NEO4J_PASSWORD must be set (at least 8 characters)");
      System.exit(2);
    }
    Files.createDirectories(workDir);

    Neo4j neo4j =
        Neo4jBuilders.newInProcessBuilder(workDir)
            .withDisabledServer()
            .withConfig(GraphDatabaseSettings.auth_enabled, true)
            .withConfig(BoltConnector.enabled, true)
            .withConfig(BoltConnector.listen_address, new SocketAddress("127.0.0.1", 0))
            .withConfig(GraphDatabaseSettings.pagecache_memory, 64L * 1024 * 1024)
            .build();

    // The store is throwaway, so a stop must be quick rather than graceful to the last client:
    // Bolt waits for open client connections while it shuts down, and a test that leaked a driver
    // would otherwise hold the whole suite's teardown.
    CountDownLatch stopped = new CountDownLatch(1);
    Runtime.getRuntime()
        .addShutdownHook(
            new Thread(
                () -> {
                  Thread closer = new Thread(neo4j::close, "neo4j-runner-close");
                  closer.setDaemon(true);
                  closer.start();
                  try {
                    closer.join(2_000);
                  } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                  }
                  stopped.countDown();
                  if (closer.isAlive()) {
                    Runtime.getRuntime().halt(0);
                  }
                },
                "neo4j-runner-shutdown"));

    // The built-in user starts with a password that must be changed before first use; set ours
    // through the system database, where embedded transactions run with full rights.
    neo4j
        .databaseManagementService()
        .database("system")
        .executeTransactionally(
            "ALTER USER neo4j SET PASSWORD $password CHANGE NOT REQUIRED",
            Map.of("password", password));

    URI bolt = neo4j.boltURI();
    writeAtomically(readyFile, bolt.toString() + "\n");
    System.out.println("neo4j ready at " + bolt);
    System.out.flush();
    stopped.await();
  }

  private static void writeAtomically(Path target, String text) throws IOException {
    Path tmp = target.resolveSibling(target.getFileName() + ".tmp");
    Files.writeString(tmp, text, StandardCharsets.UTF_8);
    Files.move(tmp, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
  }
}
