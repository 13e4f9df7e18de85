// The binlogs the binlog benchmarks read and ship: more than 100 MiB that a
// real MariaDB server writes, in several files.
#pragma once

namespace tavrin {

// The fill: a procedure that commits one small row at a time, one that
// commits batches of 500 rows of about 1 KiB, one that commits rows of
// 2.5 MiB; a new binlog file after each part. The newest file, the one
// binlog-walk reads, is the one of the most events: small statements.
inline constexpr const char* kBinlogFill = R"(
SET GLOBAL max_binlog_size = 1073741824;
SET GLOBAL max_allowed_packet = 67108864;
FLUSH BINARY LOGS;
CREATE DATABASE bench;
CREATE TABLE bench.small (id INT PRIMARY KEY AUTO_INCREMENT, note VARCHAR(400)) ENGINE=InnoDB;
CREATE TABLE bench.wide (id INT PRIMARY KEY AUTO_INCREMENT, body VARCHAR(1200)) ENGINE=InnoDB;
CREATE TABLE bench.large (id INT PRIMARY KEY AUTO_INCREMENT, body LONGBLOB) ENGINE=InnoDB;
DELIMITER //
CREATE PROCEDURE bench.small_rows(n INT)
BEGIN
  DECLARE i INT DEFAULT 0;
  WHILE i < n DO
    INSERT INTO bench.small (note) VALUES (REPEAT(CHAR(97 + i % 26), 50 + i % 300));
    SET i = i + 1;
  END WHILE;
END//
CREATE PROCEDURE bench.wide_batches(n INT)
BEGIN
  DECLARE i INT DEFAULT 0;
  WHILE i < n DO
    START TRANSACTION;
    INSERT INTO bench.wide (body) SELECT REPEAT(CHAR(65 + (i + seq) % 26), 800 + seq % 400) FROM seq_1_to_500;
    COMMIT;
    SET i = i + 1;
  END WHILE;
END//
CREATE PROCEDURE bench.large_rows(n INT)
BEGIN
  DECLARE i INT DEFAULT 0;
  WHILE i < n DO
    INSERT INTO bench.large (body) VALUES (REPEAT(CHAR(65 + i % 26), 2621440));
    SET i = i + 1;
  END WHILE;
END//
DELIMITER ;
SET SESSION binlog_format = 'ROW';
CALL bench.small_rows(60000);
FLUSH BINARY LOGS;
CALL bench.wide_batches(90);
FLUSH BINARY LOGS;
CALL bench.large_rows(8);
CALL bench.wide_batches(60);
FLUSH BINARY LOGS;
SET SESSION binlog_format = 'STATEMENT';
CALL bench.small_rows(40000);
FLUSH BINARY LOGS;
)";

}  // namespace tavrin
