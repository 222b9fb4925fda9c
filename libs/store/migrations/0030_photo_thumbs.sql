-- A small copy of each photo for the register's product tiles.
ALTER TABLE product_photo ADD COLUMN thumb BLOB;
