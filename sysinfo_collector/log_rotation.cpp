// Line-count log rotation into gzip backups (not yet built).
