// Placeholder so a library folder without sources still yields a library.
